/*
 * Each handler copies one sample from the movie into the caller's buffer through CMP4Movie::ReadAt
 * and returns the byte count, with 0 standing for failure. The byte swap builds on the plain copy,
 * while the two handlers that hold configuration bytes put them ahead of the first sample read
 * after OnStreamStart. The caller can size its buffer with OutputBufferSize, yet ReadSample checks
 * the capacity again before it writes.
 */
#include "mp4/FormatHandlers.h"

#include <algorithm>
#include <cstring>

#include "mp4/Movie.h"

int32_t NoChangeHandler::ReadSample(uint8_t *out, int32_t capacity, CMP4Movie *movie, int64_t offset, int32_t size)
{
    // A sample bigger than the buffer is lost rather than written past the buffer's end.
    if (size < 0 || size > capacity)
        return 0;
    if (FAILED(movie->ReadAt(offset, out, size)))
        return 0;
    return size;
}

int32_t BigEndianAudioHandler::ReadSample(uint8_t *out, int32_t capacity, CMP4Movie *movie, int64_t offset,
                                          int32_t size)
{
    int32_t n = NoChangeHandler::ReadSample(out, capacity, movie, offset, size);
    if (n <= 0)
        return n;
    // An odd trailing byte has no partner to swap with, so it is dropped: 7 bytes read give 6
    // returned.
    n &= ~1;
    for (int32_t i = 0; i < n; i += 2)
        std::swap(out[i], out[i + 1]);
    return n;
}

DivxHandler::DivxHandler(SharedBytes configuration) : m_config(std::move(configuration))
{
    m_configLength = m_config ? int32_t(m_config->size()) : 0;
}

int32_t DivxHandler::OutputBufferSize(int32_t inputSize) const
{
    return inputSize + m_configLength;
}

int32_t DivxHandler::ReadSample(uint8_t *out, int32_t capacity, CMP4Movie *movie, int64_t offset, int32_t size)
{
    if (!m_firstSample)
        return NoChangeHandler::ReadSample(out, capacity, movie, offset, size);
    m_firstSample = false;
    // The sum is taken in 64 bits because a large size plus the configuration length could
    // overflow int32_t and defeat the comparison.
    if (size < 0 || int64_t(capacity) < int64_t(size) + m_configLength)
        return 0;
    if (m_configLength > 0)
        std::memcpy(out, m_config->data(), size_t(m_configLength));
    if (FAILED(movie->ReadAt(offset, out + m_configLength, size)))
        return 0;
    return size + m_configLength;
}

H264ByteStreamHandler::H264ByteStreamHandler(SharedBytes configuration) : m_config(std::move(configuration))
{
    m_configLength = m_config ? int32_t(m_config->size()) : 0;
    // The low two bits of byte 4 hold the length-field size minus one, so 0xFF gives 4. A record
    // too short to have that byte leaves 0, which ReadSample refuses.
    m_nalLengthSize = m_configLength > 4 ? ((*m_config)[4] & 3) + 1 : 0;
}

int32_t H264ByteStreamHandler::OutputBufferSize(int32_t inputSize) const
{
    if (m_nalLengthSize >= 4)
        return inputSize + m_configLength;
    // A start code takes 4 bytes, so a NAL unit with a shorter length field grows. The extra
    // covers twelve such units: 2-byte fields add 24 bytes.
    return inputSize + m_configLength + 12 * (4 - m_nalLengthSize);
}

int32_t WriteAvcParameterSets(const uint8_t *config, int32_t configLength, uint8_t *out, int32_t capacity)
{
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    if (configLength < 6)
        return -1;
    int32_t pos = 6;
    int32_t written = 0;
    for (int pass = 0; pass < 2; ++pass) {
        int32_t count;
        if (pass == 0) {
            count = config[5] & 0x1F;
        } else {
            // The second count sits right after the last set of the first pass and uses its whole
            // byte, not just five bits.
            if (pos >= configLength)
                return -1;
            count = config[pos++];
        }
        for (int32_t i = 0; i < count; ++i) {
            if (configLength - pos < 2)
                return -1;
            int32_t len = (config[pos] << 8) | config[pos + 1];
            pos += 2;
            if (len > configLength - pos)
                return -1;
            // Each set trades its 2-byte length for a 4-byte start code, so a 10-byte set needs 14
            // bytes of output.
            if (len + 4 > capacity - written)
                return -1;
            std::memcpy(out + written, kStartCode, 4);
            std::memcpy(out + written + 4, config + pos, size_t(len));
            written += len + 4;
            pos += len;
        }
    }
    return written;
}

int32_t H264ByteStreamHandler::ReadSample(uint8_t *out, int32_t capacity, CMP4Movie *movie, int64_t offset,
                                          int32_t size)
{
    if (m_nalLengthSize == 0 || m_nalLengthSize > 5)
        return 0;
    int32_t written = 0;
    if (m_firstSample) {
        m_firstSample = false;
        written = WriteAvcParameterSets(m_config->data(), m_configLength, out, capacity);
        if (written < 0)
            return 0;
    }
    int64_t remaining = size;
    int64_t room = int64_t(capacity) - written;
    // A tail no longer than one length field can carry no payload, so it ends the loop without an
    // error.
    while (remaining > m_nalLengthSize) {
        // A 5-byte length field does not exist in the standard; its top byte would make any length too big.
        uint8_t field[5] = {};
        if (FAILED(movie->ReadAt(offset, field, m_nalLengthSize)))
            return 0;
        uint64_t l = 0;
        for (int32_t i = 0; i < m_nalLengthSize; ++i)
            l = (l << 8) | field[i];
        // With 10 bytes remaining and 4-byte fields, a length of 6 passes and 7 fails the whole
        // sample. Passing also keeps the length within int32_t for the casts below.
        if (int64_t(l) > remaining - m_nalLengthSize || int64_t(l) + 4 > room)
            return 0;
        out[written] = 0;
        out[written + 1] = 0;
        out[written + 2] = 0;
        out[written + 3] = 1;
        if (FAILED(movie->ReadAt(offset + m_nalLengthSize, out + written + 4, int32_t(l))))
            return 0;
        written += int32_t(l) + 4;
        offset += m_nalLengthSize + int64_t(l);
        remaining -= m_nalLengthSize + int64_t(l);
        room -= int64_t(l) + 4;
    }
    return written;
}
