/*
 * Encrypts and decrypts buffers with AES in CBC mode, using lookup tables that merge byte
 * substitution with column mixing. AesSetUp comes first: it fills the context, expands the key,
 * converts the round keys when deciphering, and only then sets state to 0, which both CBC
 * functions check before anything else. The CBC functions keep their chaining block in a local
 * array, so a call leaves the context unchanged and the next one starts again from the stored iv.
 * The tables are shared by all contexts.
 */
#include "map/AesCipher.h"

#include <cstring>

namespace
{

// te and td each hold one 256-entry table in four byte rotations, so a round needs one lookup per
// state byte and no rotating.
struct Tables {
    uint8_t sbox[256];
    uint8_t inv[256];
    uint32_t te[4][256];
    uint32_t td[4][256];
    uint32_t rcon[10];
};

// Doubles x in the AES field: a bit shifted out at the top is folded back with 0x1B, so 0x80
// becomes 0x1B.
uint8_t XTime(uint8_t x)
{
    return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1B : 0));
}

// Shift-and-add multiplication in the same field: r gathers a doubled once per bit position of b,
// so Mul(s, 3) is s ^ XTime(s).
uint8_t Mul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        a = XTime(a);
        b >>= 1;
    }
    return r;
}

uint32_t Ror8(uint32_t w)
{
    return (w >> 8) | (w << 24);
}

Tables MakeTables()
{
    Tables t{};
    // S-box from the multiplicative inverse and the affine map, walking the field by generator 3.
    uint8_t p = 1, q = 1;
    // Each pass multiplies p by 3 and divides q by 3, so q stays the inverse of p. The first pass
    // gives p = 0x03, q = 0xF6; p meets all 255 non-zero values before it is 1 again.
    do {
        p = uint8_t(p ^ XTime(p));
        q ^= uint8_t(q << 1);
        q ^= uint8_t(q << 2);
        q ^= uint8_t(q << 4);
        if (q & 0x80)
            q ^= 0x09;
        const uint8_t x = uint8_t(q ^ (uint8_t)((q << 1) | (q >> 7)) ^ (uint8_t)((q << 2) | (q >> 6)) ^
                                  (uint8_t)((q << 3) | (q >> 5)) ^ (uint8_t)((q << 4) | (q >> 4)));
        t.sbox[p] = uint8_t(x ^ 0x63);
    } while (p != 1);
    // Zero has no inverse and the walk never reaches it, so its entry is set by hand.
    t.sbox[0] = 0x63;
    for (int i = 0; i < 256; ++i)
        t.inv[t.sbox[i]] = uint8_t(i);

    for (int i = 0; i < 256; ++i) {
        const uint8_t s = t.sbox[i];
        // One column of the mixing matrix (2, 1, 1, 3) times s. For i = 0, s is 0x63 and w is
        // 0xC66363A5.
        uint32_t w = (uint32_t(Mul(s, 2)) << 24) | (uint32_t(s) << 16) | (uint32_t(s) << 8) | Mul(s, 3);
        const uint8_t v = t.inv[i];
        uint32_t d =
            (uint32_t(Mul(v, 14)) << 24) | (uint32_t(Mul(v, 9)) << 16) | (uint32_t(Mul(v, 13)) << 8) | Mul(v, 11);
        for (int k = 0; k < 4; ++k) {
            t.te[k][i] = w;
            t.td[k][i] = d;
            w = Ror8(w);
            d = Ror8(d);
        }
    }
    // Round constants are successive doublings in the top byte: 1, 2, 4 up to 0x80, then 0x1B and
    // 0x36.
    uint8_t r = 1;
    for (auto &c : t.rcon) {
        c = uint32_t(r) << 24;
        r = XTime(r);
    }
    return t;
}

// The function-local static is built on the first call, once even if several threads arrive
// together.
const Tables &T()
{
    static const Tables tables = MakeTables();
    return tables;
}

uint32_t Load32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void Store32(uint8_t *p, uint32_t w)
{
    p[0] = uint8_t(w >> 24);
    p[1] = uint8_t(w >> 16);
    p[2] = uint8_t(w >> 8);
    p[3] = uint8_t(w);
}

uint32_t SubWord(uint32_t w)
{
    const auto &s = T().sbox;
    return (uint32_t(s[w >> 24]) << 24) | (uint32_t(s[(w >> 16) & 0xFF]) << 16) | (uint32_t(s[(w >> 8) & 0xFF]) << 8) |
           s[w & 0xFF];
}

// The upper limit also keeps the key schedule in bounds: 14 rounds need 4 * 15 = 60 words, the
// full size of roundKeys.
bool ValidRounds(uint32_t rounds)
{
    return rounds == 10 || rounds == 12 || rounds == 14;
}

} // namespace

void AesExpandKey(AesContext &ctx, const uint8_t *key)
{
    if (!ValidRounds(ctx.rounds)) {
        ctx.state = 1;
        return;
    }
    const uint32_t nk = ctx.rounds - 6;
    const uint32_t total = 4 * (ctx.rounds + 1);
    for (uint32_t i = 0; i < nk; ++i)
        ctx.roundKeys[i] = Load32(key + 4 * i);
    for (uint32_t i = nk; i < total; ++i) {
        uint32_t temp = ctx.roundKeys[i - 1];
        // For a 16-byte key the last multiple of nk is i = 40, which uses rcon[9], the final
        // entry. Only 32-byte keys (nk = 8) take the extra substitution halfway through each
        // group.
        if (i % nk == 0)
            temp = SubWord((temp << 8) | (temp >> 24)) ^ T().rcon[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            temp = SubWord(temp);
        ctx.roundKeys[i] = ctx.roundKeys[i - nk] ^ temp;
    }
}

// Run this exactly once on a freshly expanded key; a second run would transform the words again
// and decryption would fail.
void AesPrepareDecryptKey(AesContext &ctx)
{
    if (!ValidRounds(ctx.rounds))
        return;
    const auto &t = T();
    // The first and last four words stay as they are, because those keys are added outside the
    // mixed rounds. With 10 rounds, words 4 to 39 change.
    for (uint32_t i = 4; i < 4 * ctx.rounds; ++i) {
        const uint32_t w = ctx.roundKeys[i];
        // The decryption tables hold the inverse S-box, so the forward S-box cancels it.
        ctx.roundKeys[i] = t.td[0][t.sbox[w >> 24]] ^ t.td[1][t.sbox[(w >> 16) & 0xFF]] ^
                           t.td[2][t.sbox[(w >> 8) & 0xFF]] ^ t.td[3][t.sbox[w & 0xFF]];
    }
}

void AesEncryptBlock(const AesContext &ctx, const uint8_t in[16], uint8_t out[16])
{
    const auto &t = T();
    const uint32_t *rk = ctx.roundKeys;
    uint32_t s0 = Load32(in) ^ rk[0], s1 = Load32(in + 4) ^ rk[1], s2 = Load32(in + 8) ^ rk[2],
             s3 = Load32(in + 12) ^ rk[3];
    for (uint32_t r = 1; r < ctx.rounds; ++r) {
        rk += 4;
        // Taking each byte from the next column along performs the row shift. All four results
        // wait in temporaries because each needs the old s0 to s3.
        const uint32_t t0 =
            t.te[0][s0 >> 24] ^ t.te[1][(s1 >> 16) & 0xFF] ^ t.te[2][(s2 >> 8) & 0xFF] ^ t.te[3][s3 & 0xFF] ^ rk[0];
        const uint32_t t1 =
            t.te[0][s1 >> 24] ^ t.te[1][(s2 >> 16) & 0xFF] ^ t.te[2][(s3 >> 8) & 0xFF] ^ t.te[3][s0 & 0xFF] ^ rk[1];
        const uint32_t t2 =
            t.te[0][s2 >> 24] ^ t.te[1][(s3 >> 16) & 0xFF] ^ t.te[2][(s0 >> 8) & 0xFF] ^ t.te[3][s1 & 0xFF] ^ rk[2];
        const uint32_t t3 =
            t.te[0][s3 >> 24] ^ t.te[1][(s0 >> 16) & 0xFF] ^ t.te[2][(s1 >> 8) & 0xFF] ^ t.te[3][s2 & 0xFF] ^ rk[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    const auto &s = t.sbox;
    // The last round has no column mixing, so it uses the plain S-box instead of te.
    auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return ((uint32_t(s[a >> 24]) << 24) | (uint32_t(s[(b >> 16) & 0xFF]) << 16) |
                (uint32_t(s[(c >> 8) & 0xFF]) << 8) | s[d & 0xFF]) ^
               k;
    };
    Store32(out, last(s0, s1, s2, s3, rk[0]));
    Store32(out + 4, last(s1, s2, s3, s0, rk[1]));
    Store32(out + 8, last(s2, s3, s0, s1, rk[2]));
    Store32(out + 12, last(s3, s0, s1, s2, rk[3]));
}

// Walks the round keys from the end backwards and expects them converted by AesPrepareDecryptKey.
// The columns are picked in the opposite direction to undo the row shift.
void AesDecryptBlock(const AesContext &ctx, const uint8_t in[16], uint8_t out[16])
{
    const auto &t = T();
    const uint32_t *rk = ctx.roundKeys + 4 * ctx.rounds;
    uint32_t s0 = Load32(in) ^ rk[0], s1 = Load32(in + 4) ^ rk[1], s2 = Load32(in + 8) ^ rk[2],
             s3 = Load32(in + 12) ^ rk[3];
    for (uint32_t r = 1; r < ctx.rounds; ++r) {
        rk -= 4;
        const uint32_t t0 =
            t.td[0][s0 >> 24] ^ t.td[1][(s3 >> 16) & 0xFF] ^ t.td[2][(s2 >> 8) & 0xFF] ^ t.td[3][s1 & 0xFF] ^ rk[0];
        const uint32_t t1 =
            t.td[0][s1 >> 24] ^ t.td[1][(s0 >> 16) & 0xFF] ^ t.td[2][(s3 >> 8) & 0xFF] ^ t.td[3][s2 & 0xFF] ^ rk[1];
        const uint32_t t2 =
            t.td[0][s2 >> 24] ^ t.td[1][(s1 >> 16) & 0xFF] ^ t.td[2][(s0 >> 8) & 0xFF] ^ t.td[3][s3 & 0xFF] ^ rk[2];
        const uint32_t t3 =
            t.td[0][s3 >> 24] ^ t.td[1][(s2 >> 16) & 0xFF] ^ t.td[2][(s1 >> 8) & 0xFF] ^ t.td[3][s0 & 0xFF] ^ rk[3];
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk -= 4;
    const auto &v = t.inv;
    auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return ((uint32_t(v[a >> 24]) << 24) | (uint32_t(v[(b >> 16) & 0xFF]) << 16) |
                (uint32_t(v[(c >> 8) & 0xFF]) << 8) | v[d & 0xFF]) ^
               k;
    };
    Store32(out, last(s0, s3, s2, s1, rk[0]));
    Store32(out + 4, last(s1, s0, s3, s2, rk[1]));
    Store32(out + 8, last(s2, s1, s0, s3, rk[2]));
    Store32(out + 12, last(s3, s2, s1, s0, rk[3]));
}

int AesCbcEncrypt(const AesContext &ctx, const uint8_t *input, int length, uint8_t *output)
{
    if (ctx.state != 0 || ctx.direction != 0)
        return kAesErrorNotReady;
    if (!input || length <= 0)
        return 0;
    if (ctx.mode != 1)
        return kAesErrorMode;
    uint8_t chain[16];
    std::memcpy(chain, ctx.iv, 16);
    const int blocks = length / 16;
    const int rest = length - 16 * blocks;
    uint8_t block[16];
    // Runs one block past the full ones, so padding is always added: 20 bytes give 32, ending in
    // twelve bytes of 12, and 16 bytes give 32 with a whole block of 16s.
    for (int b = 0; b <= blocks; ++b) {
        if (b < blocks) {
            std::memcpy(block, input + 16 * b, 16);
        } else {
            std::memcpy(block, input + 16 * b, size_t(rest));
            std::memset(block + rest, 16 - rest, size_t(16 - rest));
        }
        for (int i = 0; i < 16; ++i)
            block[i] ^= chain[i];
        AesEncryptBlock(ctx, block, output + 16 * b);
        std::memcpy(chain, output + 16 * b, 16);
    }
    return 16 * blocks + 16;
}

int AesCbcDecrypt(const AesContext &ctx, const uint8_t *input, int length, uint8_t *output)
{
    if (ctx.state != 0)
        return kAesErrorNotReady;
    if (ctx.direction != 1)
        return kAesErrorNotDecipher;
    if (!input || length < 1)
        return 0;
    if (length % 16 != 0)
        return kAesErrorLength;
    if (ctx.mode != 1)
        return kAesErrorMode;
    uint8_t chain[16];
    std::memcpy(chain, ctx.iv, 16);
    uint8_t plain[16];
    const int blocks = length / 16;
    for (int b = 0; b < blocks; ++b) {
        const uint8_t *in = input + 16 * b;
        AesDecryptBlock(ctx, in, plain);
        for (int i = 0; i < 16; ++i)
            plain[i] ^= chain[i];
        // The ciphertext is saved before the plaintext is written, so input and output may be the
        // same buffer.
        std::memcpy(chain, in, 16);
        if (b + 1 < blocks) {
            std::memcpy(output + 16 * b, plain, 16);
            continue;
        }
        // The last byte tells the padding length, and that many bytes must all repeat it. Of 32
        // bytes ending in twelve 12s, the last block yields 4 and the result is 20.
        const int pad = plain[15];
        if (pad < 1 || pad > 16)
            return kAesErrorLength;
        for (int i = 16 - pad; i < 16; ++i)
            if (plain[i] != pad)
                return kAesErrorLength;
        std::memcpy(output + 16 * b, plain, size_t(16 - pad));
        return length - pad;
    }
    return kAesErrorLength;
}

void AesSetUp(AesContext &ctx, uint32_t direction, const uint8_t *key, int keyBytes, const uint8_t iv[16])
{
    ctx.state = 1;
    ctx.mode = 1;
    ctx.direction = direction;
    std::memcpy(ctx.iv, iv, 16);
    ctx.rounds = uint32_t(keyBytes / 4 + 6);
    // The remainder is tested too because the division above rounds down: 17 bytes would otherwise
    // pass as 10 rounds.
    if (!ValidRounds(ctx.rounds) || keyBytes % 4 != 0)
        return; // stays unready
    AesExpandKey(ctx, key);
    if (direction == 1)
        AesPrepareDecryptKey(ctx);
    ctx.state = 0;
}
