/*
 * CryptoTests.cpp
 */

#include <core/system/Crypto.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <core/FilePath.hpp>


namespace quarvel {
namespace core {
namespace system {
namespace crypto {
namespace {

// Copies each char of the text into an unsigned byte. A text built with an explicit length, such
// as the one holding NUL bytes, keeps every byte. The tests use this to compare outputs with
// expected strings.
std::vector<unsigned char> bytes(const std::string& text)
{
   return std::vector<unsigned char>(text.begin(), text.end());
}

// Reads two hexadecimal digits at a time. The loop needs i + 1 < size, so an odd last digit is
// dropped: "0a1" gives the single byte 0x0a. A non-hex pair makes std::stoi throw.
std::vector<unsigned char> fromHex(const std::string& hex)
{
   std::vector<unsigned char> result;
   for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      result.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
   return result;
}

// Turns each element into two lower-case digits, high nibble first, so byte 0x3d gives "3d". Each
// element passes through unsigned char, so a std::string holding bytes above 0x7f converts the
// same way a vector does.
template <typename Bytes>
std::string toHex(const Bytes& data)
{
   static const char digits[] = "0123456789abcdef";
   std::string result;
   for (unsigned char c : data)
   {
      result.push_back(digits[c >> 4]);
      result.push_back(digits[c & 0xf]);
   }
   return result;
}

// Base64 -------------------------------------------------------------------------------------

TEST(Base64Test, EncodesAndDecodesTheStandardVectors)
{
   // One case for each padding count. One byte gives two '=', two bytes give one '=', three bytes
   // give none. The last case's six-bit groups produce '+' and '/', the two characters the
   // standard and URL-safe alphabets spell differently.
   const struct { std::string plain; std::string encoded; } cases[] = {
      { "", "" },
      { "f", "Zg==" },
      { "fo", "Zm8=" },
      { "foo", "Zm9v" },
      { "foob", "Zm9vYg==" },
      { "fooba", "Zm9vYmE=" },
      { "foobar", "Zm9vYmFy" },
      { std::string("\xfb\xff\xbf", 3), "+/+/" },
   };
   for (const auto& c : cases)
   {
      SCOPED_TRACE(c.encoded);
      // Both outputs start non-empty, so matching the expected value proves that encode and decode
      // replace their output rather than append to it.
      std::string encoded = "stale";
      ASSERT_FALSE(base64Encode(bytes(c.plain), &encoded));
      EXPECT_EQ(c.encoded, encoded);

      std::vector<unsigned char> decoded = bytes("stale");
      ASSERT_FALSE(base64Decode(c.encoded, &decoded));
      EXPECT_EQ(bytes(c.plain), decoded);
   }
}

// 1000 bytes cycling through every byte value, long enough that an encoder wrapping lines at a
// fixed width would insert breaks.
TEST(Base64Test, LongInputStaysOnOneLineAndRoundTrips)
{
   std::vector<unsigned char> data;
   for (int i = 0; i < 1000; ++i)
      data.push_back(static_cast<unsigned char>(i % 256));

   std::string encoded;
   ASSERT_FALSE(base64Encode(data.data(), static_cast<int>(data.size()), &encoded));
   // The padded length is 4 × ceil(n / 3): for 1000 bytes that is 4 × ((1000 + 2) / 3) = 4 × 334 =
   // 1336 characters, with no line breaks anywhere.
   EXPECT_EQ(4u * ((data.size() + 2) / 3), encoded.size());
   EXPECT_EQ(std::string::npos, encoded.find('\n'));
   EXPECT_EQ(std::string::npos, encoded.find('\r'));

   std::vector<unsigned char> decoded;
   ASSERT_FALSE(base64Decode(encoded, &decoded));
   EXPECT_EQ(data, decoded);
}

TEST(Base64Test, RefusesTextThatIsNotBase64AndKeepsTheOutput)
{
   // Each entry breaks exactly one rule of strict standard Base64. Every one must fail with
   // EBADMSG and leave the output holding "kept", so a failed decode never hands back partial
   // bytes.
   const char* cases[] = {
      "Zg=",          // length not a multiple of four
      "Zg",           // padding missing
      "Z===",         // too much padding
      "====",
      "Zg==Zm8=",     // padding inside the text
      "Zm*v",         // character outside the alphabet
      "Zm9v\n",       // line break
      "Zm9v Zm9v",    // blank
      "Zm9-",         // URL-safe alphabet
      "Zm9_",
   };
   for (const char* text : cases)
   {
      SCOPED_TRACE(text);
      std::vector<unsigned char> decoded = bytes("kept");
      Error error = base64Decode(text, &decoded);
      EXPECT_TRUE(error);
      EXPECT_EQ(EBADMSG, error.code().value());
      EXPECT_EQ(bytes("kept"), decoded);
   }
}

// A negative length, or a null pointer with a non-zero length, gives EINVAL and leaves the output
// untouched. A null pointer with length 0 counts as empty input and clears the output to "".
TEST(Base64Test, RefusesBadEncodeArguments)
{
   std::string encoded = "kept";
   unsigned char byte = 0;
   EXPECT_EQ(EINVAL, base64Encode(&byte, -1, &encoded).code().value());
   EXPECT_EQ(EINVAL, base64Encode(nullptr, 3, &encoded).code().value());
   EXPECT_EQ("kept", encoded);
   EXPECT_FALSE(base64Encode(nullptr, 0, &encoded));
   EXPECT_EQ("", encoded);
}

// Random bytes and the job-id form -------------------------------------------------------------

TEST(RandomTest, ResizesToExactlyTheCount)
{
   // The vector starts at 20 bytes to show that random() shrinks as well as grows it. A count of 0
   // empties it, and 3000 checks a larger request.
   std::vector<unsigned char> data(20, 0xaa);
   ASSERT_FALSE(random(16, &data));
   EXPECT_EQ(16u, data.size());

   ASSERT_FALSE(random(0, &data));
   EXPECT_TRUE(data.empty());

   ASSERT_FALSE(random(3000, &data));
   EXPECT_EQ(3000u, data.size());
}

// 16 bytes are 5 full groups of three plus one byte, so the Base64 text is 24 characters ending in
// "==". Hex doubles this to 48 digits, and since '=' is byte 0x3d the id ends in "3d3d". Comparing
// with the previous id catches a generator that repeats itself.
TEST(RandomTest, SixteenBytesGiveTheJobIdForm)
{
   // A job id is the lower-case hexadecimal form of the Base64 text of 16 random bytes.
   std::string previous;
   for (int i = 0; i < 20; ++i)
   {
      std::vector<unsigned char> data;
      ASSERT_FALSE(random(16, &data));
      std::string encoded;
      ASSERT_FALSE(base64Encode(data, &encoded));
      ASSERT_EQ(24u, encoded.size());
      EXPECT_EQ("==", encoded.substr(22));

      std::string id = toHex(encoded);
      EXPECT_EQ(48u, id.size());
      EXPECT_EQ("3d3d", id.substr(44));
      EXPECT_NE(previous, id);
      previous = id;
   }
}

// SHA-256 and HMAC -------------------------------------------------------------------------------

TEST(Sha256Test, MatchesTheStandardDigests)
{
   // Known digests covering the empty message, a multi-block message and a one-million-character
   // message. The two NUL bytes are built with an explicit length so the string is not cut at its
   // first NUL.
   const struct { std::string message; const char* digest; } cases[] = {
      { "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
      { "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
      { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
        "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
      { std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
      { std::string("\0\0", 2), "96a296d224f285c67bee93c30f8a309157f0daa35dc5b87e410b78630a09cfc7" },
   };
   for (const auto& c : cases)
   {
      SCOPED_TRACE(c.message.substr(0, 20));
      // The hash comes back as 32 raw bytes, not hex text, so toHex is needed before comparing
      // with the expected digest.
      std::string hash = "stale";
      ASSERT_FALSE(sha256(c.message, &hash));
      EXPECT_EQ(32u, hash.size());
      EXPECT_EQ(c.digest, toHex(hash));
   }
}

TEST(HmacTest, MatchesTheRfc4231Vectors)
{
   // Cases cover a short key, a 131-byte key (longer than the 64-byte SHA-256 block, so it is
   // hashed first), data longer than a block, and an empty key with empty data. The 25-byte key is
   // built from fromHex with an explicit length.
   const struct { std::string key; std::string data; const char* mac; } cases[] = {
      { std::string(20, '\x0b'), "Hi There",
        "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7" },
      { "Jefe", "what do ya want for nothing?",
        "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843" },
      { std::string(20, '\xaa'), std::string(50, '\xdd'),
        "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe" },
      { std::string(reinterpret_cast<const char*>(fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819").data()), 25),
        std::string(50, '\xcd'),
        "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b" },
      { std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
        "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54" },
      { std::string(131, '\xaa'),
        "This is a test using a larger than block-size key and a larger than block-size data. "
        "The key needs to be hashed before being used by the HMAC algorithm.",
        "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2" },
      { "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad" },
   };
   for (const auto& c : cases)
   {
      SCOPED_TRACE(c.mac);
      // The output starts as 100 bytes of 1, so matching the expected MAC proves it is replaced by
      // the 32-byte result. The second overload takes the key as text and must give the same
      // bytes.
      std::vector<unsigned char> mac(100, 1);
      ASSERT_FALSE(HMAC_SHA2(c.data, bytes(c.key), &mac));
      EXPECT_EQ(c.mac, toHex(mac));

      std::vector<unsigned char> macFromText;
      ASSERT_FALSE(HMAC_SHA2(c.data, c.key, &macFromText));
      EXPECT_EQ(mac, macFromText);
   }
}

// AES ---------------------------------------------------------------------------------------------

TEST(AesTest, FirstBlockMatchesTheStandardCbcVector)
{
   // Key, IV and block are the standard AES-128-CBC first-block vector. A 16-byte input gets a
   // whole extra block of padding, so 32 bytes come back. Only the first 16 are compared, because
   // the second depends on the padding.
   std::vector<unsigned char> key = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
   std::vector<unsigned char> iv = fromHex("000102030405060708090a0b0c0d0e0f");
   std::vector<unsigned char> plain = fromHex("6bc1bee22e409f96e93d7e117393172a");

   std::vector<unsigned char> encrypted;
   ASSERT_FALSE(aesEncrypt(plain, key, iv, &encrypted));
   ASSERT_EQ(32u, encrypted.size());   // one data block and one block of padding
   EXPECT_EQ("7649abac8119b246cee98e9b12e9197d", toHex(std::vector<unsigned char>(encrypted.begin(), encrypted.begin() + 16)));
}

TEST(AesTest, RoundTripsEveryLengthAroundABlock)
{
   std::vector<unsigned char> key = bytes("0123456789abcdef");
   std::vector<unsigned char> iv = bytes("fedcba9876543210");
   // Sizes sit around block boundaries, and the expected length is 16 × (size / 16 + 1): size 0
   // gives 16, 15 gives 16, 16 gives 32, 17 gives 32 and 100 gives 112. The outputs start with
   // junk of other lengths to show that they are replaced.
   for (std::size_t size : { 0, 1, 15, 16, 17, 31, 32, 100 })
   {
      SCOPED_TRACE(size);
      std::vector<unsigned char> plain(size);
      for (std::size_t i = 0; i < size; ++i)
         plain[i] = static_cast<unsigned char>(i * 7);

      std::vector<unsigned char> encrypted(5, 0);
      ASSERT_FALSE(aesEncrypt(plain, key, iv, &encrypted));
      EXPECT_EQ(16 * (size / 16 + 1), encrypted.size());

      std::vector<unsigned char> decrypted(300, 0);
      ASSERT_FALSE(aesDecrypt(encrypted, key, iv, &decrypted));
      EXPECT_EQ(plain, decrypted);
   }
}

// Extra bytes past the first 16 of the key and of the IV leave the cipher text unchanged, so
// longer inputs are cut to AES-128.
TEST(AesTest, UsesOnlyTheFirstSixteenBytesOfKeyAndIv)
{
   std::vector<unsigned char> key = bytes("0123456789abcdef");
   std::vector<unsigned char> iv = bytes("fedcba9876543210");
   std::vector<unsigned char> plain = bytes("some text");

   std::vector<unsigned char> a, b;
   ASSERT_FALSE(aesEncrypt(plain, key, iv, &a));
   ASSERT_FALSE(aesEncrypt(plain, bytes("0123456789abcdefEXTRA"), bytes("fedcba9876543210EXTRA"), &b));
   EXPECT_EQ(a, b);
}

TEST(AesTest, RefusesShortKeysAndVectors)
{
   const std::vector<unsigned char> good(16, 'k');
   // Every case has a key or an IV under 16 bytes, including empty ones. Both directions must
   // refuse with EINVAL before writing to the output.
   const struct { std::size_t keySize; std::size_t ivSize; } cases[] = {
      { 0, 16 }, { 15, 16 }, { 16, 0 }, { 16, 15 }, { 1, 1 },
   };
   for (const auto& c : cases)
   {
      SCOPED_TRACE(testing::Message() << c.keySize << "/" << c.ivSize);
      std::vector<unsigned char> key(c.keySize, 'k'), iv(c.ivSize, 'i');
      std::vector<unsigned char> out = bytes("kept");
      EXPECT_EQ(EINVAL, aesEncrypt(good, key, iv, &out).code().value());
      EXPECT_EQ(EINVAL, aesDecrypt(good, key, iv, &out).code().value());
      EXPECT_EQ(bytes("kept"), out);
   }
}

TEST(AesTest, DamagedCipherTextOrWrongKeyFails)
{
   std::vector<unsigned char> key = bytes("0123456789abcdef");
   std::vector<unsigned char> iv = bytes("fedcba9876543210");
   std::vector<unsigned char> encrypted;
   ASSERT_FALSE(aesEncrypt(bytes("attack at dawn"), key, iv, &encrypted));

   std::vector<unsigned char> out;
   // Dropping one byte leaves a length that is not a multiple of 16, so decryption fails with
   // EBADMSG and fills in a description.
   std::vector<unsigned char> truncated(encrypted.begin(), encrypted.end() - 1);
   Error error = aesDecrypt(truncated, key, iv, &out);
   EXPECT_EQ(EBADMSG, error.code().value());
   EXPECT_FALSE(error.getProperty("description").empty());

   // A wrong key leaves invalid padding in all but a few cases in 256; try a handful of keys.
   int failures = 0;
   for (char k = 'A'; k < 'A' + 8; ++k)
   {
      if (aesDecrypt(encrypted, std::vector<unsigned char>(16, static_cast<unsigned char>(k)), iv, &out))
         ++failures;
   }
   // Eight wrong keys, each usually rejected by the padding check; requiring only six failures
   // leaves room for two chance passes.
   EXPECT_GE(failures, 6);
}

TEST(AesTest, Base64HelpersRoundTripAndAppend)
{
   std::string iv, encrypted;
   ASSERT_FALSE(encryptDataAsBase64EncodedString("secret message", "0123456789abcdef", &iv, &encrypted));
   // 344 is 4 × 86, the padded Base64 length of any input from 256 to 258 bytes.
   EXPECT_EQ(344u, iv.size());

   // The output starts with "prefix:" and keeps it, so this helper appends to its output, unlike
   // the vector functions.
   std::string decrypted = "prefix:";
   ASSERT_FALSE(decryptBase64EncodedString(encrypted, "0123456789abcdef", iv, &decrypted));
   EXPECT_EQ("prefix:secret message", decrypted);

   // Encrypting the same text with the same key again must give a different IV and cipher text, so
   // each call draws a fresh IV.
   std::string iv2, encrypted2;
   ASSERT_FALSE(encryptDataAsBase64EncodedString("secret message", "0123456789abcdef", &iv2, &encrypted2));
   EXPECT_NE(iv, iv2);
   EXPECT_NE(encrypted, encrypted2);

   // An IV that is not Base64 and a five-character key each make decryption fail and leave the
   // output as "kept". Encryption with the short key gives EINVAL.
   std::string untouched = "kept";
   EXPECT_TRUE(decryptBase64EncodedString(encrypted, "0123456789abcdef", "not base64!", &untouched));
   EXPECT_TRUE(decryptBase64EncodedString(encrypted, "short", iv, &untouched));
   EXPECT_EQ("kept", untouched);
   EXPECT_EQ(EINVAL, encryptDataAsBase64EncodedString("x", "short", &iv, &encrypted).code().value());
}

// RSA ---------------------------------------------------------------------------------------------

// Encrypts with the public key given as hexadecimal modulus and exponent, as a client would.
std::string rsaPublicEncrypt(const std::string& modulus, const std::string& exponent, const std::string& plain)
{
   BIGNUM* n = nullptr;
   BIGNUM* e = nullptr;
   // BN_hex2bn returns the number of hex digits it parsed, and 0 when it parses none.
   EXPECT_GT(BN_hex2bn(&n, modulus.c_str()), 0);
   EXPECT_GT(BN_hex2bn(&e, exponent.c_str()), 0);

   OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
   OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n);
   OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e);
   OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);

   EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
   EVP_PKEY* key = nullptr;
   EXPECT_EQ(1, EVP_PKEY_fromdata_init(ctx));
   EXPECT_EQ(1, EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params));

   EVP_PKEY_CTX* encryptCtx = EVP_PKEY_CTX_new(key, nullptr);
   EXPECT_EQ(1, EVP_PKEY_encrypt_init(encryptCtx));
   EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(encryptCtx, RSA_PKCS1_PADDING));
   std::vector<unsigned char> out(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
   std::size_t length = out.size();
   EXPECT_EQ(1, EVP_PKEY_encrypt(encryptCtx, out.data(), &length,
                                 reinterpret_cast<const unsigned char*>(plain.data()), plain.size()));
   out.resize(length);

   EVP_PKEY_CTX_free(encryptCtx);
   EVP_PKEY_free(key);
   EVP_PKEY_CTX_free(ctx);
   OSSL_PARAM_free(params);
   OSSL_PARAM_BLD_free(builder);
   BN_free(n);
   BN_free(e);
   return std::string(out.begin(), out.end());
}

TEST(RsaTest, ProcessKeyPairPublishesItsKeyAndDecrypts)
{
   // Nothing else in this program makes the process-wide key pair before this test.
   std::string exponent = "stale", modulo = "stale";
   // With no key pair yet, rsaPublicKey clears both outputs to empty, and decryption refuses with
   // EINVAL without touching its output.
   rsaPublicKey(&exponent, &modulo);
   EXPECT_EQ("", exponent);
   EXPECT_EQ("", modulo);

   std::string plain = "kept";
   EXPECT_EQ(EINVAL, rsaPrivateDecrypt("AAAA", &plain).code().value());
   EXPECT_EQ("kept", plain);

   ASSERT_FALSE(rsaInit());
   rsaPublicKey(&exponent, &modulo);
   // "010001" is the hex exponent 65537. The modulus comes as 256 hex digits, which are 128 bytes.
   EXPECT_EQ("010001", exponent);
   EXPECT_EQ(256u, modulo.size());   // 1024 bits

   std::string cipher = rsaPublicEncrypt(modulo, exponent, "the password");
   std::string cipherText;
   // rsaPrivateDecrypt takes Base64 text, so the raw cipher bytes are encoded first.
   ASSERT_FALSE(base64Encode(bytes(cipher), &cipherText));
   ASSERT_FALSE(rsaPrivateDecrypt(cipherText, &plain));
   EXPECT_EQ("the password", plain);

   EXPECT_TRUE(rsaPrivateDecrypt("not base64", &plain));

   // A second key pair replaces the first.
   ASSERT_FALSE(rsaInit());
   std::string modulo2;
   rsaPublicKey(&exponent, &modulo2);
   EXPECT_NE(modulo, modulo2);
   cipher = rsaPublicEncrypt(modulo2, exponent, "again");
   ASSERT_FALSE(base64Encode(bytes(cipher), &cipherText));
   ASSERT_FALSE(rsaPrivateDecrypt(cipherText, &plain));
   EXPECT_EQ("again", plain);
}

// Each test gets a fresh directory from mkdtemp. TearDown removes the two known key files and then
// the directory; rmdir fails silently if anything else is left in it.
class RsaKeyFilesTest : public testing::Test
{
protected:
   void SetUp() override
   {
      // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, not a
      // string literal.
      char pattern[] = "/tmp/quarvel-crypto-XXXXXX";
      ASSERT_NE(nullptr, ::mkdtemp(pattern));
      dir_ = pattern;
   }

   void TearDown() override
   {
      ::unlink((dir_ + "/public.pem").c_str());
      ::unlink((dir_ + "/private.pem").c_str());
      ::rmdir(dir_.c_str());
   }

   static std::string readFile(const std::string& path)
   {
      std::ifstream in(path, std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      return content.str();
   }

   std::string dir_;
};

TEST_F(RsaKeyFilesTest, WritesAKeyPairThatSignsAndVerifies)
{
   const std::string publicPath = dir_ + "/public.pem";
   const std::string privatePath = dir_ + "/private.pem";

   // An existing private key file must not stay readable by others.
   { std::ofstream(privatePath) << "old"; }
   // Making the old file readable by others first means the 0600 check proves that
   // generateRsaKeyFiles resets the mode of a file that already exists.
   ASSERT_EQ(0, ::chmod(privatePath.c_str(), 0644));

   ASSERT_FALSE(generateRsaKeyFiles(FilePath(publicPath), FilePath(privatePath)));

   struct stat info;
   ASSERT_EQ(0, ::stat(privatePath.c_str(), &info));
   EXPECT_EQ(0600u, info.st_mode & 0777);

   std::string publicPem = readFile(publicPath);
   std::string privatePem = readFile(privatePath);
   EXPECT_EQ(0u, publicPem.find("-----BEGIN PUBLIC KEY-----"));
   // No "ENCRYPTED" marker means the private key is written without a passphrase, so rsaSign can
   // read the PEM directly.
   EXPECT_EQ(std::string::npos, privatePem.find("ENCRYPTED"));

   std::string signature;
   ASSERT_FALSE(rsaSign("the message", privatePem, &signature));
   EXPECT_EQ(256u, signature.size());   // 2048 bits
   // Verification succeeds only for the exact message. One changed letter, or one flipped bit in
   // the signature, gives EBADMSG.
   EXPECT_FALSE(rsaVerify("the message", signature, publicPem));

   Error error = rsaVerify("the messagE", signature, publicPem);
   EXPECT_EQ(EBADMSG, error.code().value());

   std::string damaged = signature;
   damaged[10] = static_cast<char>(damaged[10] ^ 1);
   EXPECT_EQ(EBADMSG, rsaVerify("the message", damaged, publicPem).code().value());

   // Keys that cannot be read.
   EXPECT_EQ(ENOMEM, rsaSign("the message", "garbage", &signature).code().value());
   // A public key PEM passed where a private key is needed is refused with the same ENOMEM code as
   // unreadable text.
   EXPECT_EQ(ENOMEM, rsaSign("the message", publicPem, &signature).code().value());
   EXPECT_EQ(ENOMEM, rsaVerify("the message", signature, "garbage").code().value());
}

TEST_F(RsaKeyFilesTest, UnwritableFileIsRefused)
{
   // The directory "missing" does not exist, so writing the public key fails. The error carries
   // the path that could not be written.
   Error error = generateRsaKeyFiles(FilePath(dir_ + "/missing/public.pem"), FilePath(dir_ + "/private.pem"));
   EXPECT_EQ(ENOMEM, error.code().value());
   EXPECT_EQ(dir_ + "/missing/public.pem", error.getProperty("path"));
}

} // anonymous namespace
} // namespace crypto
} // namespace system
} // namespace core
} // namespace quarvel
