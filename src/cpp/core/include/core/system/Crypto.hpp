/*
 * Crypto.hpp
 *
 * Cryptographic helpers over OpenSSL's libcrypto: random bytes, Base64, SHA-256, HMAC-SHA-256,
 * AES-128-CBC, one process-wide RSA key pair with private decryption, RSA signatures over SHA-256
 * digests with PEM keys, and the writing of a new RSA key pair to PEM files.
 *
 * Every operation returns core::Error and hands its result back through a pointer parameter.
 * Failures of the library come back as system error 74 (EBADMSG) with OpenSSL's error text in the
 * property "description". Digests, MACs and signatures handed back in a std::string are raw bytes.
 */

#ifndef CORE_SYSTEM_CRYPTO_HPP
#define CORE_SYSTEM_CRYPTO_HPP

#include <cstdint>
#include <string>
#include <vector>

#include <core/Error.hpp>

namespace quarvel {
namespace core {

class FilePath;

namespace system {
namespace crypto {

// Loads OpenSSL's error texts.
void initialize();

// Resizes *pRandomData to exactly byteCount bytes and fills them from the cryptographic random
// generator.
Error random(uint32_t byteCount, std::vector<unsigned char>* pRandomData);

// Standard Base64 (RFC 4648 alphabet, "=" padding), always on one line.
Error base64Encode(const std::vector<unsigned char>& data, std::string* pEncoded);
Error base64Encode(const unsigned char* pData, int length, std::string* pEncoded);

// Decodes padded Base64 text. Text that is not Base64 (a character outside the alphabet, white
// space, a length that is not a multiple of four, misplaced padding) is refused with system error
// 74 and leaves *pDecoded unchanged.
Error base64Decode(const std::string& data, std::vector<unsigned char>* pDecoded);

// The 32 raw bytes of the SHA-256 digest of the message.
Error sha256(const std::string& message, std::string* pHash);

// The 32 raw bytes of HMAC-SHA-256 of data under key.
Error HMAC_SHA2(const std::string& data, const std::vector<unsigned char>& key,
                std::vector<unsigned char>* pHMAC);
Error HMAC_SHA2(const std::string& data, const std::string& key, std::vector<unsigned char>* pHMAC);

// AES-128-CBC with PKCS#7 padding. The first 16 bytes of key and of iv are used; a key or iv
// shorter than 16 bytes is refused with system error 22.
Error aesEncrypt(const std::vector<unsigned char>& data, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, std::vector<unsigned char>* pEncrypted);
Error aesDecrypt(const std::vector<unsigned char>& data, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, std::vector<unsigned char>* pDecrypted);

// Encrypts input under key with a fresh random initialisation vector of 256 bytes; hands back the
// vector and the cipher text as Base64 texts.
Error encryptDataAsBase64EncodedString(const std::string& input, const std::string& key,
                                       std::string* pIv, std::string* pEncrypted);

// Reverses encryptDataAsBase64EncodedString; the plain text is appended to *pDecrypted.
Error decryptBase64EncodedString(const std::string& encrypted, const std::string& key,
                                 const std::string& iv, std::string* pDecrypted);

// Makes the process-wide 1024-bit RSA key pair (public exponent 65537), replacing an earlier one.
Error rsaInit();

// The public exponent and modulus of the process-wide key pair as upper-case hexadecimal text;
// both empty before rsaInit has succeeded.
void rsaPublicKey(std::string* pExponent, std::string* pModulo);

// Decrypts Base64 cipher text with the process-wide private key (PKCS#1 v1.5 padding). Refused
// with system error 22 before rsaInit has succeeded.
Error rsaPrivateDecrypt(const std::string& cipherText, std::string* pPlainText);

// PKCS#1 v1.5 signature over the SHA-256 digest of the message, with an unencrypted PEM private
// key; the raw signature bytes.
Error rsaSign(const std::string& message, const std::string& privateKeyPem, std::string* pSignature);

// Success when the signature over the message is valid for the PEM public key
// (SubjectPublicKeyInfo form); a bad signature is system error 74.
Error rsaVerify(const std::string& message, const std::string& signature,
                const std::string& publicKeyPem);

// Generates a 2048-bit RSA key pair and writes the public key (PEM SubjectPublicKeyInfo) and the
// unencrypted private key (PEM, file mode 0600).
Error generateRsaKeyFiles(const FilePath& publicKeyFile, const FilePath& privateKeyFile);

} // namespace crypto
} // namespace system
} // namespace core
} // namespace quarvel

#endif // CORE_SYSTEM_CRYPTO_HPP
