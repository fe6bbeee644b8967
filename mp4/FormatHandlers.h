#pragma once
// Turn one stored sample into what the connected media type promises: unchanged copies, the MPEG-4 Part 2
// configuration in front of the first sample, H.264 length prefixes rewritten as start codes, and
// big-endian 16-bit PCM swapped.
#include <cstdint>
#include <memory>
#include <vector>

class CMP4Movie;

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

class FormatHandler
{
public:
    virtual ~FormatHandler() = default;
    // Output bytes needed for a stored sample of inputSize bytes.
    virtual int32_t OutputBufferSize(int32_t inputSize) const = 0;
    // The next ReadSample is the first of a stream (after connection, start or seek).
    virtual void OnStreamStart() = 0;
    // Bytes written into out, 0 on any failure. Called by one delivery thread.
    virtual int32_t ReadSample(uint8_t *out, int32_t capacity, CMP4Movie *movie, int64_t offset, int32_t size) = 0;
};

class NoChangeHandler : public FormatHandler
{
public:
    int32_t OutputBufferSize(int32_t inputSize) const override { return inputSize; }
    void OnStreamStart() override {}
    int32_t ReadSample(uint8_t *out, int32_t capacity, CMP4Movie *movie, int64_t offset, int32_t size) override;
};

class AC3Handler : public NoChangeHandler
{
};

class CoreAACHandler : public NoChangeHandler
{
public:
    int32_t OutputBufferSize(int32_t inputSize) const override { return inputSize > 8192 ? inputSize : 8192; }
};

class DV25Handler : public NoChangeHandler
{
};

class BigEndianAudioHandler : public NoChangeHandler
{
public:
    int32_t ReadSample(uint8_t *out, int32_t capacity, CMP4Movie *movie, int64_t offset, int32_t size) override;
};

class DivxHandler : public NoChangeHandler
{
public:
    explicit DivxHandler(SharedBytes configuration);
    int32_t OutputBufferSize(int32_t inputSize) const override;
    void OnStreamStart() override { m_firstSample = true; }
    int32_t ReadSample(uint8_t *out, int32_t capacity, CMP4Movie *movie, int64_t offset, int32_t size) override;

private:
    SharedBytes m_config;
    int32_t m_configLength = 0;
    bool m_firstSample = false;
};

class H264ByteStreamHandler : public NoChangeHandler
{
public:
    // configuration: the 'avcC' payload.
    explicit H264ByteStreamHandler(SharedBytes configuration);
    int32_t OutputBufferSize(int32_t inputSize) const override;
    void OnStreamStart() override { m_firstSample = true; }
    int32_t ReadSample(uint8_t *out, int32_t capacity, CMP4Movie *movie, int64_t offset, int32_t size) override;
    int32_t GetNalLengthSize() const { return m_nalLengthSize; }

private:
    int32_t m_nalLengthSize = 0;
    SharedBytes m_config;
    int32_t m_configLength = 0;
    bool m_firstSample = false;
};

// Writes the parameter sets of an 'avcC' record as start-code NAL units. Every set's length is checked
// against the record and the capacity first; -1 when a set does not fit either, else the bytes written.
int32_t WriteAvcParameterSets(const uint8_t *config, int32_t configLength, uint8_t *out, int32_t capacity);
