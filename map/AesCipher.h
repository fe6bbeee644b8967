#pragma once
// A small table-driven AES (128/192/256-bit keys) in CBC mode with PKCS#7 padding, for the stored map
// token. One block at a time; the tables are computed once.
#include <cstdint>

struct AesContext {
    uint32_t state = 1;     // 0 = ready; non-zero while being set up
    uint32_t mode = 1;      // 1 = CBC, the only mode
    uint32_t direction = 0; // 0 = encipher, 1 = decipher
    uint8_t iv[16] = {};
    uint32_t rounds = 14; // key length in 32-bit words is rounds - 6
    uint32_t roundKeys[60] = {};
};

constexpr int kAesErrorMode = -1;
constexpr int kAesErrorNotReady = -5;
constexpr int kAesErrorNotDecipher = -6;
constexpr int kAesErrorLength = -7;

// Key of (rounds - 6) * 4 bytes; rounds must be 10, 12 or 14 (anything else leaves the context unready).
void AesExpandKey(AesContext &ctx, const uint8_t *key);
// Turns the expanded key into the equivalent inverse cipher's round keys.
void AesPrepareDecryptKey(AesContext &ctx);
void AesEncryptBlock(const AesContext &ctx, const uint8_t in[16], uint8_t out[16]);
void AesDecryptBlock(const AesContext &ctx, const uint8_t in[16], uint8_t out[16]);

// Output must hold (length / 16 + 1) * 16 bytes; returns that count, or an error code (0 for no input).
int AesCbcEncrypt(const AesContext &ctx, const uint8_t *input, int length, uint8_t *output);
// Output must hold `length` bytes; returns the plaintext length, or an error code (0 for no input).
int AesCbcDecrypt(const AesContext &ctx, const uint8_t *input, int length, uint8_t *output);

// Sets a context up for one direction with the given key and vector (rounds from the key length).
void AesSetUp(AesContext &ctx, uint32_t direction, const uint8_t *key, int keyBytes, const uint8_t iv[16]);
