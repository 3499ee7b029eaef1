/*
 * Exercises the gzip and DES functions through their public interface, in both directions where a
 * round trip or known vector allows it. Each table-driven test runs its rows in a loop with
 * SCOPED_TRACE, so a failure names its row. Failure cases check the returned nullopt together with
 * the error's message, since callers tell the stages apart by that text. The last test calls
 * OpenSSL directly to see what the DES functions leave behind in the default library context and
 * in the thread's error queue.
 */
#include "report/WFGZip.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <random>

#include "foundation/WFConstants.h"

namespace {

// The C++ standard fixes the output of mt19937, so a given seed yields the same bytes on every run
// and platform, and a failing case can be repeated. The cast keeps the low 8 bits of each 32-bit
// draw.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Reads two digits per byte: "0bf7" becomes the bytes 0x0b and 0xf7. A trailing odd digit is
// dropped by the loop condition, and std::stoi throws if a pair does not start with a hex digit.
std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// compress() writes a zlib header, not a gzip one, so window bits 31 must refuse the result.
// compressBound gives the worst-case size; compress() then replaces n with the real length, which
// the resize needs.
std::string zlibWrapped(const std::string& data) {
  uLongf n = compressBound(data.size());
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), data.size());
  out.resize(n);
  return out;
}

TEST(WFGZip, RoundTrip_Table) {
  struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"one byte", "x"},
      {"text", "Thread 0 crashed:\n0 libgame 0x1000 main + 12\n"},
      {"incompressible 300 KiB", randomBytes(300 << 10, 1)},
      {"3 MiB of zeros", std::string(3 << 20, '\0')},
  };
  // The random row barely shrinks, so it leans on the deflateBound estimate. The zeros shrink to a
  // few kilobytes, so gunzip has to double its output buffer many times to reach 3 MiB, still
  // under the 8 MiB default limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<WFError> error;
    std::optional<std::string> gz = wf_dataByGZipCompressingWithError(c.data, &error);
    ASSERT_TRUE(gz);
    EXPECT_FALSE(error);
    // A gzip header takes at least 10 bytes; asserting that first keeps the two magic-byte reads
    // below within the string.
    ASSERT_GE(gz->size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
    std::optional<std::string> back = wf_dataByGZipDecompressingDataWithError(*gz, &error);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.data);
  }
}

TEST(WFGZip, EmptyInput_ComesBackEmptyBothWays) {
  EXPECT_EQ(wf_dataByGZipCompressingWithError(""), std::string());
  EXPECT_EQ(wf_dataByGZipDecompressingDataWithError(""), std::string());
}

TEST(WFGZip, Gunzip_FailsCleanlyOnBadInput) {
  // The 5000 random bytes hardly compress, which keeps the stream thousands of bytes long. The
  // cuts below rely on that: substr(212) would throw on a shorter string.
  const std::string good = *wf_dataByGZipCompressingWithError(std::string(5000, 'a') + randomBytes(5000, 2));
  struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"not gzip", "this is plain text, not gzip"},
      {"zlib wrapper instead of gzip", zlibWrapped("payload")},
      {"gzip header only", good.substr(0, 10)},
      {"truncated in the middle", good.substr(0, good.size() / 2)},
      {"missing last byte", good.substr(0, good.size() - 1)},
      {"corrupt deflate data", good.substr(0, 12) + std::string(200, '\xff') + good.substr(212)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<WFError> error;
    EXPECT_FALSE(wf_dataByGZipDecompressingDataWithError(c.data, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, WrenfallErrorDomain);
    EXPECT_EQ(error->message, "Error inflating payload");
    EXPECT_NE(error->code, Z_OK);
  }
}

TEST(WFGZip, Gunzip_StopsAtTheOutputLimit) {
  // One byte over the limit is enough to fail. Deflate packs zeros at roughly 1000 to 1, so these
  // 8 MiB take only some kilobytes, well below the 64 KiB asserted next.
  const std::string bomb = *wf_dataByGZipCompressingWithError(std::string(kWFGZipMaxInflatedSize + 1, '\0'));
  ASSERT_LT(bomb.size(), 64u << 10);
  std::optional<WFError> error;
  EXPECT_FALSE(wf_dataByGZipDecompressingDataWithError(bomb, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "Inflated payload too large");

  // Exactly at the limit is fine; a caller may allow more.
  const std::string atLimit = *wf_dataByGZipCompressingWithError(std::string(4096, 'z'));
  // With room for 4096 bytes, the last one fills the buffer and the same inflate call still
  // reaches the stream's end, because the trailer needs no output room. With 4095 the buffer is
  // full before the end, and the next pass gives up.
  EXPECT_EQ(wf_dataByGZipDecompressingDataWithWindowSize(atLimit, 31, nullptr, 4096)->size(), 4096u);
  EXPECT_FALSE(wf_dataByGZipDecompressingDataWithWindowSize(atLimit, 31, nullptr, 4095));
  EXPECT_TRUE(wf_dataByGZipDecompressingDataWithWindowSize(bomb, 31, nullptr, 16u << 20));
}

TEST(WFGZip, Gzip_ReportsBadParameters) {
  std::optional<WFError> error;
  // Level 42 lies outside zlib's range of -1 to 9, so deflateInit2 itself refuses it. Because the
  // level is not the default, the pool of kept states is bypassed.
  EXPECT_FALSE(wf_dataByGZipCompressingAtLevel("data", 42, 31, 8, 0, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "Failed deflateInit");
  EXPECT_EQ(error->code, Z_STREAM_ERROR);
}

// Vectors made with: openssl enc -des-cbc -K <hex of key> -iv <hex of key> -provider legacy -provider default
TEST(WFGZip, Des_MatchesKnownVectorsBothWays) {
  const std::string key = "T{#k9!Wy";
  struct {
    std::string plain;
    std::string cipherHex;
  } cases[] = {
      {"Wrenfall strategy", "0bf7961d12298c11abec3c8df27b3ed59dddb95633c23af6"},
      {"12345678", "015d9b57d80782fc2e1c5e6740d54761"},  // a whole padding block follows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    // The 17-byte text is padded with 7 bytes to 24, hence 48 hex digits; the 8-byte one gains a
    // full block and becomes 16.
    EXPECT_EQ(wf_dataByENCryptDESWithKey(c.plain, key), unhex(c.cipherHex));
    EXPECT_EQ(wf_dataByDECryptDESWithKey(unhex(c.cipherHex), key), c.plain);
    // Only the first 8 bytes of a longer key count.
    EXPECT_EQ(wf_dataByDECryptDESWithKey(unhex(c.cipherHex), key + "ignored"), c.plain);
  }
  EXPECT_EQ(wf_dataByDECryptDESWithKey("", key), std::string());
  EXPECT_EQ(wf_dataByENCryptDESWithKey("", key), std::string());
}

TEST(WFGZip, Des_FailsCleanlyOnBadInput) {
  const std::string key = "T{#k9!Wy";
  const std::string cipher = unhex("0bf7961d12298c11abec3c8df27b3ed59dddb95633c23af6");
  struct {
    const char* name;
    std::string data;
    std::string key;
  } cases[] = {
      {"not a whole block", cipher.substr(0, 13), key},
      {"short key", cipher, "short"},
      {"random bytes", "12345678", key},
  };
  // The rows fail at different steps: 13 bytes leave 5 beyond a whole block, the 5-byte key is
  // refused before any cipher call, and the last row deciphers as one block whose padding does not
  // check out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<WFError> error;
    EXPECT_FALSE(wf_dataByDECryptDESWithKey(c.data, c.key, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "Failed DECryptDES");
  }
  std::optional<WFError> error;
  EXPECT_FALSE(wf_dataByENCryptDESWithKey("data", "short", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "Failed ENCryptDES");
}

TEST(WFGZip, Des_LeavesTheDefaultLibraryContextAlone) {
  // Starts from an empty queue, so that the peek further down sees only what the two DES calls
  // left. The second call fails on purpose, as a failing decryption is what puts errors there.
  ERR_clear_error();
  ASSERT_TRUE(wf_dataByDECryptDESWithKey(unhex("015d9b57d80782fc2e1c5e6740d54761"), "T{#k9!Wy"));
  EXPECT_FALSE(wf_dataByDECryptDESWithKey("garbage!", "T{#k9!Wy"));
  // No error of ours is left in this thread's queue for the game to find.
  EXPECT_EQ(ERR_peek_error(), 0u);
  // The legacy provider was not loaded into the default context.
  EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr);
  // A fetch that finds nothing adds errors of its own, which is why the queue is cleared again at
  // the end. EVP_CIPHER_free accepts the expected null.
  EXPECT_EQ(des, nullptr);
  EVP_CIPHER_free(des);
  ERR_clear_error();
}

}  // namespace
