/*
 * Crypto.cpp
 *
 * Cryptographic helpers on OpenSSL 3's EVP interfaces.
 */

#include <core/system/Crypto.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <core/Error.hpp>
#include <core/FilePath.hpp>
#include <core/Log.hpp>

namespace quarvel {
namespace core {
namespace system {
namespace crypto {

namespace {

// Used both as the logged warning and as the error message when no OpenSSL error is queued.
const char* const kNoPendingError = "lastCrytpoError called with no pending error";

// The AES-128 key and block size; the initialisation vector is one block.
constexpr std::size_t kAesKeySize = 16;
constexpr std::size_t kAesBlockSize = 16;

// Each deleter frees through the matching OpenSSL call, so every early return below releases what
// was made; BIO_free_all frees a whole chain.
struct BioDeleter { void operator()(BIO* p) const { ::BIO_free_all(p); } };
struct CipherCtxDeleter { void operator()(EVP_CIPHER_CTX* p) const { ::EVP_CIPHER_CTX_free(p); } };
struct PkeyDeleter { void operator()(EVP_PKEY* p) const { ::EVP_PKEY_free(p); } };
struct PkeyCtxDeleter { void operator()(EVP_PKEY_CTX* p) const { ::EVP_PKEY_CTX_free(p); } };
struct BignumDeleter { void operator()(BIGNUM* p) const { ::BN_free(p); } };
struct OpenSslStringDeleter { void operator()(char* p) const { ::OPENSSL_free(p); } };

using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using BignumPtr = std::unique_ptr<BIGNUM, BignumDeleter>;
using OpenSslString = std::unique_ptr<char, OpenSslStringDeleter>;

// The process-wide RSA key pair made by rsaInit and its public parts as hexadecimal text.
std::mutex s_rsaMutex;
// Null until rsaInit succeeds; replaced only under s_rsaMutex, and readers take their own
// reference while holding it.
EVP_PKEY* s_pRSA = nullptr;
// Empty until the first successful rsaInit.
std::string s_modulo;
std::string s_exponent;

// Turns the calling thread's earliest pending OpenSSL error into an error made at the caller's
// location and drains the rest of the queue, so that a later failure does not report a stale entry.
Error lastCryptoError(const ErrorLocation& location)
{
   // ERR_get_error removes the earliest entry; 0 means the queue is empty.
   unsigned long code = ::ERR_get_error();
   if (code == 0)
   {
      log::logWarningMessage(kNoPendingError, ERROR_LOCATION);
      return systemError(EOPNOTSUPP, kNoPendingError, location);
   }
   ::ERR_clear_error();

   // ERR_error_string_n truncates the text to fit and always ends it with a NUL.
   char buffer[250];
   ::ERR_error_string_n(code, buffer, sizeof(buffer));
   return systemError(EBADMSG, buffer, location);
}

Error cryptoFailure(const std::string& description, const ErrorLocation& location)
{
   return systemError(EBADMSG, description, location);
}

// Standard alphabet only: '=', whitespace and the URL-safe '-' and '_' give -1.
int base64Value(unsigned char c)
{
   if (c >= 'A' && c <= 'Z')
      return c - 'A';
   if (c >= 'a' && c <= 'z')
      return c - 'a' + 26;
   if (c >= '0' && c <= '9')
      return c - '0' + 52;
   if (c == '+')
      return 62;
   if (c == '/')
      return 63;
   return -1;
}

// True when the text is padded Base64 as RFC 4648 writes it; sets the number of padding characters.
bool isValidBase64(const std::string& text, std::size_t* pPadding)
{
   *pPadding = 0;
   // Length must be a multiple of four; an empty text passes with no padding.
   if (text.size() % 4 != 0)
      return false;

   std::size_t padding = 0;
   // At most two trailing '=' count as padding: "QQ==" gives 2, while in "Q===" the third '=' from
   // the end is checked as data below and fails.
   while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
      ++padding;

   for (std::size_t i = 0; i < text.size() - padding; ++i)
   {
      if (base64Value(static_cast<unsigned char>(text[i])) < 0)
         return false;
   }
   *pPadding = padding;
   return true;
}

Error aesCipher(bool encrypt,
                const std::vector<unsigned char>& data,
                const std::vector<unsigned char>& key,
                const std::vector<unsigned char>& iv,
                std::vector<unsigned char>* pOut,
                const ErrorLocation& location)
{
   // AES-128 reads only the first 16 bytes of key and iv, so longer ones are accepted and the rest
   // ignored.
   if (key.size() < kAesKeySize)
      return systemError(EINVAL, "AES key must hold at least 16 bytes", location);
   if (iv.size() < kAesBlockSize)
      return systemError(EINVAL, "AES initialisation vector must hold at least 16 bytes", location);
   // EVP lengths are ints, so data plus the two spare blocks must stay within INT_MAX.
   if (data.size() > static_cast<std::size_t>(INT_MAX) - 2 * kAesBlockSize)
      return systemError(EINVAL, "AES input too large", location);

   // Room for the input, the padding block and the block the cipher may hold back.
   std::vector<unsigned char>& out = *pOut;
   // Encrypting 20 bytes: the buffer holds 52, update writes 16, final writes a padded block of
   // 16, and the result is cut to 32.
   out.resize(data.size() + 2 * kAesBlockSize);

   CipherCtxPtr ctx(::EVP_CIPHER_CTX_new());
   if (!ctx)
      return lastCryptoError(location);

   if (::EVP_CipherInit_ex(ctx.get(), ::EVP_aes_128_cbc(), nullptr, key.data(), iv.data(),
                           encrypt ? 1 : 0) != 1)
      return lastCryptoError(location);

   int written = 0;
   if (::EVP_CipherUpdate(ctx.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1)
      return lastCryptoError(location);

   int finalWritten = 0;
   // When decrypting, this fails if the last block's padding does not check out, as with a wrong
   // key or iv.
   if (::EVP_CipherFinal_ex(ctx.get(), out.data() + written, &finalWritten) != 1)
      return lastCryptoError(location);

   // Cut back to the bytes actually produced.
   out.resize(static_cast<std::size_t>(written + finalWritten));
   return Success();
}

Error readPemPrivateKey(const std::string& pem, PkeyPtr* pKey)
{
   // The memory BIO takes an int length; every failure here is reported as ENOMEM.
   if (pem.size() > static_cast<std::size_t>(INT_MAX))
      return systemError(ENOMEM, ERROR_LOCATION);
   BioPtr bio(::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
   if (!bio)
      return systemError(ENOMEM, ERROR_LOCATION);
   pKey->reset(::PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
   // Keys of any type other than RSA are refused; the queue is cleared so a later lastCryptoError
   // does not report this failure.
   if (!*pKey || ::EVP_PKEY_get_base_id(pKey->get()) != EVP_PKEY_RSA)
   {
      ::ERR_clear_error();
      return systemError(ENOMEM, ERROR_LOCATION);
   }
   return Success();
}

Error readPemPublicKey(const std::string& pem, PkeyPtr* pKey)
{
   if (pem.size() > static_cast<std::size_t>(INT_MAX))
      return systemError(ENOMEM, ERROR_LOCATION);
   BioPtr bio(::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
   if (!bio)
      return systemError(ENOMEM, ERROR_LOCATION);
   // Reads a SubjectPublicKeyInfo PEM block, with the same RSA-only rule and queue clearing as the
   // private reader.
   pKey->reset(::PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
   if (!*pKey || ::EVP_PKEY_get_base_id(pKey->get()) != EVP_PKEY_RSA)
   {
      ::ERR_clear_error();
      return systemError(ENOMEM, ERROR_LOCATION);
   }
   return Success();
}

// Generates an RSA key pair of the given size with public exponent 65537.
Error generateRsaKey(unsigned int bits, PkeyPtr* pKey, const ErrorLocation& location)
{
   PkeyCtxPtr ctx(::EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
   if (!ctx)
      return lastCryptoError(location);
   if (::EVP_PKEY_keygen_init(ctx.get()) != 1)
      return lastCryptoError(location);
   if (::EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1)
      return lastCryptoError(location);

   BignumPtr exponent(::BN_new());
   if (!exponent)
      return systemError(ENOMEM, location);
   if (::BN_set_word(exponent.get(), RSA_F4) != 1)
      return lastCryptoError(location);
   // The context takes its own copy of the exponent, so freeing it on return is fine.
   if (::EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1)
      return lastCryptoError(location);

   EVP_PKEY* pKeyPair = nullptr;
   if (::EVP_PKEY_keygen(ctx.get(), &pKeyPair) != 1)
      return lastCryptoError(location);
   // The caller's key is set only when generation succeeds.
   pKey->reset(pKeyPair);
   return Success();
}

Error bignumParamAsHex(EVP_PKEY* pKey, const char* name, std::string* pHex, const ErrorLocation& location)
{
   BIGNUM* pValue = nullptr;
   // The parameter comes back as a newly allocated BIGNUM that the caller owns; the next line
   // wraps it.
   if (::EVP_PKEY_get_bn_param(pKey, name, &pValue) != 1)
      return lastCryptoError(location);
   BignumPtr value(pValue);
   // Upper-case hexadecimal with no prefix, allocated by OpenSSL and freed with OPENSSL_free.
   OpenSslString hex(::BN_bn2hex(value.get()));
   if (!hex)
      return lastCryptoError(location);
   *pHex = hex.get();
   return Success();
}

// Opens a key file for writing, created or emptied. A private key file is made readable and
// writable by its owner alone before anything is written to it, also when it existed before.
Error openKeyFile(const FilePath& path, bool privateKey, BioPtr* pBio)
{
   const std::string name = path.absolutePath();
   // The mode applies only when the file is created and is subject to the umask; O_TRUNC empties
   // an existing file.
   int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, privateKey ? 0600 : 0666);
   if (fd == -1 || (privateKey && ::fchmod(fd, 0600) == -1))
   {
      if (fd != -1)
         ::close(fd);
      // Open and chmod failures are reported with the absolute path attached.
      Error error = systemError(ENOMEM, ERROR_LOCATION);
      error.addProperty("path", name);
      return error;
   }

   // With BIO_CLOSE the BIO owns fd and closes it when freed.
   pBio->reset(::BIO_new_fd(fd, BIO_CLOSE));
   if (!*pBio)
   {
      ::close(fd);
      return systemError(ENOMEM, ERROR_LOCATION);
   }
   return Success();
}

} // anonymous namespace

// Loads the error strings, so lastCryptoError produces readable text.
void initialize()
{
   ::OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

Error random(uint32_t byteCount, std::vector<unsigned char>* pRandomData)
{
   // RAND_bytes takes an int count.
   if (byteCount > static_cast<uint32_t>(INT_MAX))
      return systemError(EINVAL, "too many random bytes requested", ERROR_LOCATION);

   pRandomData->resize(byteCount);
   // Zero bytes gives an empty vector without touching the generator.
   if (byteCount == 0)
      return Success();

   if (::RAND_bytes(pRandomData->data(), static_cast<int>(byteCount)) != 1)
      return lastCryptoError(ERROR_LOCATION);
   return Success();
}

Error base64Encode(const std::vector<unsigned char>& data, std::string* pEncoded)
{
   if (data.size() > static_cast<std::size_t>(INT_MAX))
      return systemError(EINVAL, "Base64 input too large", ERROR_LOCATION);
   return base64Encode(data.data(), static_cast<int>(data.size()), pEncoded);
}

Error base64Encode(const unsigned char* pData, int length, std::string* pEncoded)
{
   // A null pointer is accepted only with zero length.
   if (length < 0 || (pData == nullptr && length > 0))
      return systemError(EINVAL, "invalid Base64 input", ERROR_LOCATION);
   // Four characters for every started group of three bytes must fit an int.
   if (length / 3 >= INT_MAX / 4)
      return systemError(EINVAL, "Base64 input too large", ERROR_LOCATION);
   if (length == 0)
   {
      pEncoded->clear();
      return Success();
   }

   // Five bytes make (5+2)/3 = 2 groups, so 8 characters; the extra byte takes the NUL that
   // EVP_EncodeBlock writes after the text.
   std::size_t encodedSize = 4 * ((static_cast<std::size_t>(length) + 2) / 3);
   std::vector<unsigned char> buffer(encodedSize + 1);
   int written = ::EVP_EncodeBlock(buffer.data(), pData, length);
   // The returned count excludes the NUL and must equal the full padded length.
   if (written < 0 || static_cast<std::size_t>(written) != encodedSize)
      return cryptoFailure("Base64 encoding failed", ERROR_LOCATION);

   pEncoded->assign(reinterpret_cast<const char*>(buffer.data()), encodedSize);
   return Success();
}

Error base64Decode(const std::string& data, std::vector<unsigned char>* pDecoded)
{
   std::size_t padding = 0;
   // The strict check comes first, so whitespace, line breaks and misplaced '=' are refused before
   // decoding.
   if (!isValidBase64(data, &padding))
      return cryptoFailure("invalid Base64 text", ERROR_LOCATION);
   if (data.size() > static_cast<std::size_t>(INT_MAX))
      return systemError(EINVAL, "Base64 input too large", ERROR_LOCATION);
   if (data.empty())
   {
      pDecoded->clear();
      return Success();
   }

   // Three bytes per group of four: "QQ==" decodes into 3 bytes, and dropping 2 for padding leaves
   // 1.
   std::vector<unsigned char> buffer(data.size() / 4 * 3);
   int written = ::EVP_DecodeBlock(buffer.data(),
                                   reinterpret_cast<const unsigned char*>(data.data()),
                                   static_cast<int>(data.size()));
   // The block decoder counts every group in full, padding included, so a valid text fills the
   // buffer exactly.
   if (written < 0 || static_cast<std::size_t>(written) != buffer.size())
      return cryptoFailure("invalid Base64 text", ERROR_LOCATION);

   // The block decoder writes the padding as zero bytes; they are not part of the data.
   buffer.resize(buffer.size() - padding);
   // The caller's vector is replaced only on success.
   pDecoded->swap(buffer);
   return Success();
}

Error sha256(const std::string& message, std::string* pHash)
{
   unsigned char digest[EVP_MAX_MD_SIZE];
   unsigned int length = 0;
   // Yields the raw 32-byte digest as binary bytes, not hexadecimal text.
   if (::EVP_Digest(message.data(), message.size(), digest, &length, ::EVP_sha256(), nullptr) != 1)
      return lastCryptoError(ERROR_LOCATION);
   pHash->assign(reinterpret_cast<const char*>(digest), length);
   return Success();
}

Error HMAC_SHA2(const std::string& data, const std::vector<unsigned char>& key,
                std::vector<unsigned char>* pHMAC)
{
   if (key.size() > static_cast<std::size_t>(INT_MAX))
      return systemError(EINVAL, "HMAC key too large", ERROR_LOCATION);

   // An empty key is a valid HMAC key; hand the library a real pointer for it all the same.
   static const unsigned char kEmptyKey = 0;
   const unsigned char* pKey = key.empty() ? &kEmptyKey : key.data();

   // Sized for the largest digest, then cut to the 32 bytes SHA-256 yields.
   pHMAC->resize(EVP_MAX_MD_SIZE);
   unsigned int length = 0;
   if (::HMAC(::EVP_sha256(), pKey, static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(),
              pHMAC->data(), &length) == nullptr)
      return lastCryptoError(ERROR_LOCATION);
   pHMAC->resize(length);
   return Success();
}

Error HMAC_SHA2(const std::string& data, const std::string& key, std::vector<unsigned char>* pHMAC)
{
   // The string's bytes are used as the key unchanged.
   std::vector<unsigned char> keyBytes(key.begin(), key.end());
   return HMAC_SHA2(data, keyBytes, pHMAC);
}

Error aesEncrypt(const std::vector<unsigned char>& data, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, std::vector<unsigned char>* pEncrypted)
{
   return aesCipher(true, data, key, iv, pEncrypted, ERROR_LOCATION);
}

Error aesDecrypt(const std::vector<unsigned char>& data, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, std::vector<unsigned char>* pDecrypted)
{
   return aesCipher(false, data, key, iv, pDecrypted, ERROR_LOCATION);
}

Error encryptDataAsBase64EncodedString(const std::string& input, const std::string& key,
                                       std::string* pIv, std::string* pEncrypted)
{
   std::vector<unsigned char> inputBytes(input.begin(), input.end());
   std::vector<unsigned char> keyBytes(key.begin(), key.end());

   // AES-128-CBC uses the first 16 of these bytes.
   std::vector<unsigned char> iv;
   // All 256 bytes are encoded into *pIv, so the decrypting side receives the same bytes.
   Error error = random(256, &iv);
   if (error)
      return error;

   std::vector<unsigned char> encrypted;
   // The key is the string's raw bytes; fewer than 16 makes aesCipher fail.
   error = aesEncrypt(inputBytes, keyBytes, iv, &encrypted);
   if (error)
      return error;

   // The caller's strings are written only after both encodings succeed.
   std::string ivText;
   error = base64Encode(iv, &ivText);
   if (error)
      return error;

   std::string encryptedText;
   error = base64Encode(encrypted, &encryptedText);
   if (error)
      return error;

   *pIv = ivText;
   *pEncrypted = encryptedText;
   return Success();
}

Error decryptBase64EncodedString(const std::string& encrypted, const std::string& key,
                                 const std::string& iv, std::string* pDecrypted)
{
   std::vector<unsigned char> ivBytes;
   Error error = base64Decode(iv, &ivBytes);
   if (error)
      return error;

   std::vector<unsigned char> encryptedBytes;
   error = base64Decode(encrypted, &encryptedBytes);
   if (error)
      return error;

   std::vector<unsigned char> keyBytes(key.begin(), key.end());
   std::vector<unsigned char> decrypted;
   // The decoded iv must hold at least 16 bytes and the key at least 16 bytes.
   error = aesDecrypt(encryptedBytes, keyBytes, ivBytes, &decrypted);
   if (error)
      return error;

   // Appends to whatever *pDecrypted already holds rather than replacing it.
   pDecrypted->append(decrypted.begin(), decrypted.end());
   return Success();
}

Error rsaInit()
{
   // Feed the generator from the kernel's pool before the key is made.
   int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
   if (fd == -1)
      return systemError(errno, ERROR_LOCATION);

   // A single read of up to 4096 bytes; a short read seeds with what it got.
   unsigned char seed[4096];
   ssize_t got;
   do
   {
      // Retried only when a signal interrupts the read.
      got = ::read(fd, seed, sizeof(seed));
   } while (got == -1 && errno == EINTR);
   if (got == -1)
   {
      Error error = systemError(errno, ERROR_LOCATION);
      ::close(fd);
      return error;
   }
   ::close(fd);
   ::RAND_seed(seed, static_cast<int>(got));
   ::OPENSSL_cleanse(seed, sizeof(seed));

   PkeyPtr key;
   // A 1024-bit key pair with public exponent 65537.
   Error error = generateRsaKey(1024, &key, ERROR_LOCATION);
   if (error)
      return error;

   std::string modulo, exponent;
   // Modulus and exponent as upper-case hexadecimal, as rsaPublicKey hands them out.
   error = bignumParamAsHex(key.get(), OSSL_PKEY_PARAM_RSA_N, &modulo, ERROR_LOCATION);
   if (error)
      return error;
   error = bignumParamAsHex(key.get(), OSSL_PKEY_PARAM_RSA_E, &exponent, ERROR_LOCATION);
   if (error)
      return error;

   // The swap is done under the lock and the old key is freed after it; a decrypt in progress
   // holds its own reference, so the old key outlives this free for that call.
   EVP_PKEY* pOld = nullptr;
   {
      std::lock_guard<std::mutex> lock(s_rsaMutex);
      pOld = s_pRSA;
      s_pRSA = key.release();
      s_modulo = modulo;
      s_exponent = exponent;
   }
   ::EVP_PKEY_free(pOld);
   return Success();
}

// Both strings are empty before the first successful rsaInit; note the exponent comes first in the
// arguments.
void rsaPublicKey(std::string* pExponent, std::string* pModulo)
{
   std::lock_guard<std::mutex> lock(s_rsaMutex);
   *pModulo = s_modulo;
   *pExponent = s_exponent;
}

Error rsaPrivateDecrypt(const std::string& cipherText, std::string* pPlainText)
{
   std::vector<unsigned char> cipherBytes;
   Error error = base64Decode(cipherText, &cipherBytes);
   if (error)
      return error;

   PkeyPtr key;
   {
      std::lock_guard<std::mutex> lock(s_rsaMutex);
      // The reference is taken while the lock is held, so a concurrent rsaInit cannot free the key
      // during decryption; reset adopts that reference.
      if (s_pRSA != nullptr && ::EVP_PKEY_up_ref(s_pRSA) == 1)
         key.reset(s_pRSA);
   }
   // Also reached if taking the reference fails.
   if (!key)
      return systemError(EINVAL, "no RSA key pair has been made", ERROR_LOCATION);

   PkeyCtxPtr ctx(::EVP_PKEY_CTX_new(key.get(), nullptr));
   if (!ctx)
      return lastCryptoError(ERROR_LOCATION);
   if (::EVP_PKEY_decrypt_init(ctx.get()) != 1)
      return lastCryptoError(ERROR_LOCATION);
   // PKCS#1 v1.5 padding, the same as rsaSign and rsaVerify use.
   if (::EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
      return lastCryptoError(ERROR_LOCATION);

   // The plaintext never exceeds the modulus size, for example 128 bytes for the 1024-bit key
   // rsaInit makes.
   std::vector<unsigned char> plain(static_cast<std::size_t>(::EVP_PKEY_get_size(key.get())));
   std::size_t length = plain.size();
   if (::EVP_PKEY_decrypt(ctx.get(), plain.data(), &length, cipherBytes.data(), cipherBytes.size()) != 1)
      return lastCryptoError(ERROR_LOCATION);

   pPlainText->assign(reinterpret_cast<const char*>(plain.data()), length);
   ::OPENSSL_cleanse(plain.data(), plain.size());
   return Success();
}

Error rsaSign(const std::string& message, const std::string& privateKeyPem, std::string* pSignature)
{
   std::string digest;
   // With a signature digest set, EVP_PKEY_sign takes this precomputed SHA-256 digest and wraps it
   // as PKCS#1 v1.5 requires.
   Error error = sha256(message, &digest);
   if (error)
      return error;

   PkeyPtr key;
   error = readPemPrivateKey(privateKeyPem, &key);
   if (error)
      return error;

   PkeyCtxPtr ctx(::EVP_PKEY_CTX_new(key.get(), nullptr));
   if (!ctx)
      return systemError(ENOMEM, ERROR_LOCATION);
   if (::EVP_PKEY_sign_init(ctx.get()) != 1 ||
       ::EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
       ::EVP_PKEY_CTX_set_signature_md(ctx.get(), ::EVP_sha256()) != 1)
      return lastCryptoError(ERROR_LOCATION);

   // The signature is as long as the modulus, 256 bytes for a 2048-bit key, and is returned as raw
   // binary bytes.
   std::vector<unsigned char> signature(static_cast<std::size_t>(::EVP_PKEY_get_size(key.get())));
   std::size_t length = signature.size();
   if (::EVP_PKEY_sign(ctx.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1)
      return lastCryptoError(ERROR_LOCATION);

   pSignature->assign(reinterpret_cast<const char*>(signature.data()), length);
   return Success();
}

Error rsaVerify(const std::string& message, const std::string& signature,
                const std::string& publicKeyPem)
{
   std::string digest;
   Error error = sha256(message, &digest);
   if (error)
      return error;

   PkeyPtr key;
   error = readPemPublicKey(publicKeyPem, &key);
   if (error)
      return error;

   PkeyCtxPtr ctx(::EVP_PKEY_CTX_new(key.get(), nullptr));
   if (!ctx)
      return systemError(ENOMEM, ERROR_LOCATION);
   if (::EVP_PKEY_verify_init(ctx.get()) != 1 ||
       ::EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
       ::EVP_PKEY_CTX_set_signature_md(ctx.get(), ::EVP_sha256()) != 1)
      return lastCryptoError(ERROR_LOCATION);

   // Returns 1 on a match, 0 on a mismatch, and a negative value on error.
   int result = ::EVP_PKEY_verify(ctx.get(),
                                  reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                  reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
   if (result == 1)
      return Success();

   // A signature that does not match may leave nothing in the error queue; it is still a bad
   // message, not an unsupported operation.
   if (::ERR_peek_error() == 0)
      return cryptoFailure("signature does not match", ERROR_LOCATION);
   return lastCryptoError(ERROR_LOCATION);
}

Error generateRsaKeyFiles(const FilePath& publicKeyFile, const FilePath& privateKeyFile)
{
   BioPtr publicBio, privateBio;
   // Both files are opened, created or emptied, before the key is made.
   Error error = openKeyFile(publicKeyFile, false, &publicBio);
   if (error)
      return error;
   error = openKeyFile(privateKeyFile, true, &privateBio);
   if (error)
      return error;

   PkeyPtr key;
   // A 2048-bit key pair with public exponent 65537.
   error = generateRsaKey(2048, &key, ERROR_LOCATION);
   if (error)
      return error;

   if (::PEM_write_bio_PUBKEY(publicBio.get(), key.get()) != 1)
      return lastCryptoError(ERROR_LOCATION);
   // The private key is written as unencrypted PEM, since no cipher or passphrase is given.
   if (::PEM_write_bio_PrivateKey(privateBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
      return lastCryptoError(ERROR_LOCATION);
   // Flushing makes write errors show up here; the BIOs close their files when they are freed on
   // return.
   if (BIO_flush(publicBio.get()) != 1 || BIO_flush(privateBio.get()) != 1)
      return lastCryptoError(ERROR_LOCATION);
   return Success();
}

} // namespace crypto
} // namespace system
} // namespace core
} // namespace quarvel
