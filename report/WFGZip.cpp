#include "report/WFGZip.h"

#include <zlib.h>

#include <climits>
#include <mutex>
#include <vector>

#include "foundation/WFConstants.h"
#include "platform/crypto_library.h"

namespace {

void setError(std::optional<WFError>* error, int64_t code, const char* message) {
  if (error) *error = WFError{WrenfallErrorDomain, code, message};
}

// zlib counts in uInt; feed and drain it in pieces no larger than that.
constexpr size_t kZlibChunk = UINT_MAX;

// Deflate states of the default parameters, kept for reuse. A new state
// takes about 270 KiB, which the allocator maps afresh and the kernel faults
// in page by page: for a record of a few kilobytes that was most of the cost
// of compressing it (milliseconds on a busy machine, on the path from a
// report call to its file). A reset state only clears its hash table.
class DeflatePool {
 public:
  static constexpr size_t kKept = 4;

  static DeflatePool& shared() {
    static DeflatePool* pool = new DeflatePool;
    return *pool;
  }

  // A state ready for a new stream, or nullptr (rc set) when none could be made.
  z_stream* take(int level, int windowBits, int memoryLevel, int strategy, int* rc) {
    const bool pooled = isDefault(level, windowBits, memoryLevel, strategy);
    if (pooled) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        z_stream* stream = free_.back();
        free_.pop_back();
        *rc = Z_OK;
        return stream;
      }
    }
    auto* stream = new z_stream{};
    *rc = deflateInit2(stream, level, Z_DEFLATED, windowBits, memoryLevel, strategy);
    if (*rc == Z_OK) return stream;
    delete stream;
    return nullptr;
  }

  // Ends the stream; a state that finished cleanly may be kept.
  void give(z_stream* stream, bool clean, int level, int windowBits, int memoryLevel, int strategy) {
    if (clean && isDefault(level, windowBits, memoryLevel, strategy) && deflateReset(stream) == Z_OK) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (free_.size() < kKept) {
        free_.push_back(stream);
        return;
      }
    }
    deflateEnd(stream);
    delete stream;
  }

 private:
  static bool isDefault(int level, int windowBits, int memoryLevel, int strategy) {
    return level == Z_DEFAULT_COMPRESSION && windowBits == 31 && memoryLevel == 8 && strategy == Z_DEFAULT_STRATEGY;
  }

  std::mutex mutex_;
  std::vector<z_stream*> free_;
};

// The DES cipher of a library context that belongs to us alone. Created once,
// never destroyed: a report may still be deciphered while the process exits.
class DesCipher {
 public:
  static DesCipher& shared() {
    static DesCipher* cipher = new DesCipher;
    return *cipher;
  }
  // nullptr when libcrypto or its legacy provider cannot be loaded.
  EVP_CIPHER* cipher() const { return cipher_; }
  // Set whenever cipher() is.
  const platform::CryptoLibrary* crypto() const { return crypto_; }

 private:
  DesCipher() {
    const platform::CryptoLibrary* crypto = platform::cryptoLibrary();
    if (crypto == nullptr) return;
    context_ = crypto->OSSL_LIB_CTX_new();
    if (!context_) return;
    // DES lives in the legacy provider; the default one supplies the rest of
    // the machinery that a cipher fetch needs.
    defaultProvider_ = crypto->OSSL_PROVIDER_load(context_, "default");
    legacyProvider_ = crypto->OSSL_PROVIDER_load(context_, "legacy");
    if (defaultProvider_ && legacyProvider_) cipher_ = crypto->EVP_CIPHER_fetch(context_, "DES-CBC", nullptr);
    if (cipher_) crypto_ = crypto;
    // Failures above leave messages in this thread's error queue; the game's
    // own OpenSSL calls must not find them.
    crypto->ERR_clear_error();
  }

  const platform::CryptoLibrary* crypto_ = nullptr;

  OSSL_LIB_CTX* context_ = nullptr;
  OSSL_PROVIDER* defaultProvider_ = nullptr;
  OSSL_PROVIDER* legacyProvider_ = nullptr;
  EVP_CIPHER* cipher_ = nullptr;
};

std::optional<std::string> runDes(std::string_view data, std::string_view key, bool encrypt,
                                  std::optional<WFError>* error) {
  const char* failure = encrypt ? "Failed ENCryptDES" : "Failed DECryptDES";
  if (data.empty()) return std::string();
  if (key.size() < 8) {
    setError(error, -1, failure);
    return std::nullopt;
  }
  const DesCipher& cipher = DesCipher::shared();
  EVP_CIPHER* des = cipher.cipher();
  if (!des) {
    setError(error, -1, failure);
    return std::nullopt;
  }
  const platform::CryptoLibrary& crypto = *cipher.crypto();
  const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
  EVP_CIPHER_CTX* ctx = crypto.EVP_CIPHER_CTX_new();
  std::string out(data.size() + 8, '\0');
  int produced = 0;
  int finalBytes = 0;
  bool ok = ctx && crypto.EVP_CipherInit_ex2(ctx, des, keyBytes, keyBytes, encrypt ? 1 : 0, nullptr) == 1 &&
            crypto.EVP_CIPHER_CTX_set_padding(ctx, 1) == 1;
  // EVP_CipherUpdate takes an int length.
  ok = ok && data.size() <= static_cast<size_t>(INT_MAX - 16);
  ok = ok && crypto.EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &produced,
                                     reinterpret_cast<const unsigned char*>(data.data()),
                                     static_cast<int>(data.size())) == 1;
  ok = ok &&
       crypto.EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + produced, &finalBytes) == 1;
  const unsigned long sslError = crypto.ERR_peek_last_error();
  crypto.ERR_clear_error();
  crypto.EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    setError(error, sslError ? static_cast<int64_t>(sslError) : -1, failure);
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(produced) + static_cast<size_t>(finalBytes));
  return out;
}

}  // namespace

std::optional<std::string> wf_dataByGZipCompressingWithError(std::string_view data, std::optional<WFError>* error) {
  return wf_dataByGZipCompressingAtLevel(data, Z_DEFAULT_COMPRESSION, 31, 8, Z_DEFAULT_STRATEGY, error);
}

std::optional<std::string> wf_dataByGZipCompressingAtLevel(std::string_view data, int level, int windowBits,
                                                           int memoryLevel, int strategy,
                                                           std::optional<WFError>* error) {
  if (data.empty()) return std::string();
  int rc = Z_OK;
  z_stream* state = DeflatePool::shared().take(level, windowBits, memoryLevel, strategy, &rc);
  if (!state) {
    setError(error, rc, "Failed deflateInit");
    return std::nullopt;
  }
  z_stream& stream = *state;
  // One output buffer sized by zlib's own bound, so the stream finishes in
  // one pass instead of growing the buffer step by step.
  std::string out;
  out.resize(deflateBound(&stream, static_cast<uLong>(data.size())));
  size_t consumed = 0;
  size_t written = 0;
  for (;;) {
    const size_t inChunk = std::min(data.size() - consumed, kZlibChunk);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
    stream.avail_in = static_cast<uInt>(inChunk);
    if (written == out.size()) out.resize(out.size() + 1024);
    const size_t outChunk = std::min(out.size() - written, kZlibChunk);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + written);
    stream.avail_out = static_cast<uInt>(outChunk);
    const bool lastInput = consumed + inChunk == data.size();
    rc = deflate(&stream, lastInput ? Z_FINISH : Z_NO_FLUSH);
    consumed += inChunk - stream.avail_in;
    written += outChunk - stream.avail_out;
    if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) break;
  }
  DeflatePool::shared().give(state, rc == Z_STREAM_END, level, windowBits, memoryLevel, strategy);
  if (rc != Z_STREAM_END) {
    setError(error, rc, "Error deflating payload");
    return std::nullopt;
  }
  out.resize(written);
  return out;
}

std::optional<std::string> wf_dataByGZipDecompressingDataWithError(std::string_view data,
                                                                   std::optional<WFError>* error) {
  return wf_dataByGZipDecompressingDataWithWindowSize(data, 31, error);
}

std::optional<std::string> wf_dataByGZipDecompressingDataWithWindowSize(std::string_view data, int windowBits,
                                                                        std::optional<WFError>* error,
                                                                        size_t maxOutput) {
  if (data.empty()) return std::string();
  z_stream stream{};
  int rc = inflateInit2(&stream, windowBits);
  if (rc != Z_OK) {
    setError(error, rc, "Failed inflateInit");
    return std::nullopt;
  }
  std::string out;
  out.resize(std::min(maxOutput, data.size() + data.size() / 2 + 1));
  size_t consumed = 0;
  size_t written = 0;
  bool tooLarge = false;
  for (;;) {
    if (written == out.size()) {
      if (out.size() >= maxOutput) {
        tooLarge = true;
        break;
      }
      out.resize(std::min(maxOutput, out.size() * 2));
    }
    const size_t inChunk = std::min(data.size() - consumed, kZlibChunk);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
    stream.avail_in = static_cast<uInt>(inChunk);
    const size_t outChunk = std::min(out.size() - written, kZlibChunk);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + written);
    stream.avail_out = static_cast<uInt>(outChunk);
    rc = inflate(&stream, Z_NO_FLUSH);
    consumed += inChunk - stream.avail_in;
    written += outChunk - stream.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    // All input used and room left, yet no end: a truncated stream. Growing
    // the buffer would not help, so stop instead of looping.
    if (consumed == data.size() && written < out.size()) {
      rc = Z_BUF_ERROR;
      break;
    }
  }
  inflateEnd(&stream);
  if (tooLarge) {
    setError(error, Z_BUF_ERROR, "Inflated payload too large");
    return std::nullopt;
  }
  if (rc != Z_STREAM_END) {
    setError(error, rc, "Error inflating payload");
    return std::nullopt;
  }
  out.resize(written);
  return out;
}

std::optional<std::string> wf_dataByDECryptDESWithKey(std::string_view data, std::string_view key,
                                                      std::optional<WFError>* error) {
  return runDes(data, key, false, error);
}

std::optional<std::string> wf_dataByENCryptDESWithKey(std::string_view data, std::string_view key,
                                                      std::optional<WFError>* error) {
  return runDes(data, key, true, error);
}
