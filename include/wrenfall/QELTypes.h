// The value types that cross the engine boundary of the wrapper layer: an
// owning zero-terminated text, a key/value pair, a growable pair array and
// the result records that the observer callbacks receive.
//
// Their memory comes from the system allocator (malloc/calloc/free), never
// from operator new, so an engine that hands a buffer across the library
// boundary can release it with free().
//
//   QEL::QELString name("NullReferenceException");   // null gives ""
//   QEL::QELVector<QEL::QELKVPair, 16> extras(0);
//   extras.push_back(QEL::QELKVPair(QEL::QELString("scene"), QEL::QELString("boss")));
//   QEL::QELCrash::ReportExceptionPRV(4, name, reason, stack, extras, QEL::QELString(), false, 0);
//
// None of these is for signal handlers (they allocate).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "wrenfall/WrenfallExport.h"

namespace QEL {

// An owning text: `c_str()` is never null while the object lives (a failed
// allocation leaves a static empty text in its place, never a null pointer).
class WF_EXPORT QELString {
 public:
  QELString();
  // A null pointer gives the empty text.
  QELString(const char* text);  // NOLINT(google-explicit-constructor): engines pass literals
  QELString(const QELString& other);
  ~QELString();

  QELString& operator=(const QELString& other);
  // A null pointer makes the text empty.
  QELString& operator=(const char* text);

  const char* c_str() const { return text_; }
  uint64_t size() const { return length_; }
  bool empty() const { return length_ == 0; }

 private:
  void assign(const char* bytes, uint64_t length);
  void release();

  char* text_;
  uint64_t length_;
};

struct WF_EXPORT QELKVPair {
  QELKVPair() = default;
  QELKVPair(const QELString& k, const QELString& v) : key(k), value(v) {}
  QELKVPair(const QELKVPair& other) = default;
  QELKVPair& operator=(const QELKVPair& other) = default;

  QELString key;
  QELString value;
};

// A growable array whose second parameter is the initial reserve. Elements
// live in zero-filled storage from the system allocator; growth doubles the
// requested count and adds one (16, 33, 67, 135, ...).
template <typename T, uint32_t Reserve>
class QELVector {
 public:
  explicit QELVector(unsigned long count = 0) { allocate(static_cast<uint32_t>(count) + Reserve); }

  QELVector(const QELVector& other) {
    allocate(other.capacity_);
    for (uint32_t i = 0; i < other.size_ && data_ != nullptr; ++i) data_[i] = other.data_[i];
    size_ = data_ != nullptr ? other.size_ : 0;
  }

  QELVector& operator=(const QELVector& other) {
    if (this == &other) return *this;
    QELVector copy(other);
    swap(copy);
    return *this;
  }

  ~QELVector() { destroy(); }

  // Grows to 2n + 1 slots when the capacity is n or less.
  void reserve(uint32_t n) {
    if (capacity_ > n) return;
    const uint64_t wanted = 2ull * n + 1;
    if (wanted > UINT32_MAX) return;
    T* fresh = static_cast<T*>(std::calloc(wanted, sizeof(T)));
    if (fresh == nullptr) return;
    // The zero-filled slots are valid empty elements only for the types used
    // here; construct them properly all the same.
    for (uint64_t i = 0; i < wanted; ++i) new (&fresh[i]) T();
    for (uint32_t i = 0; i < size_; ++i) fresh[i] = data_[i];
    T* old = data_;
    const uint32_t oldCapacity = capacity_;
    data_ = fresh;
    capacity_ = static_cast<uint32_t>(wanted);
    destroyStorage(old, oldCapacity);
  }
  void reserve() { reserve(size_); }

  // A failed growth drops the element rather than writing past the storage.
  void push_back(const T& value) {
    reserve();
    if (data_ == nullptr || size_ >= capacity_) return;
    data_[size_] = value;
    ++size_;
  }

  // Any index outside 0..size-1 yields the first slot.
  T& operator[](int i) { return data_[(i >= 0 && static_cast<uint32_t>(i) < size_) ? i : 0]; }
  const T& operator[](int i) const { return data_[(i >= 0 && static_cast<uint32_t>(i) < size_) ? i : 0]; }

  bool empty() const { return size_ == 0; }
  uint32_t size() const { return size_; }
  uint32_t capacity() const { return capacity_; }

 private:
  void allocate(uint32_t capacity) {
    size_ = 0;
    capacity_ = 0;
    data_ = static_cast<T*>(std::calloc(capacity == 0 ? 1 : capacity, sizeof(T)));
    if (data_ == nullptr) return;
    capacity_ = capacity == 0 ? 1 : capacity;
    for (uint32_t i = 0; i < capacity_; ++i) new (&data_[i]) T();
  }
  static void destroyStorage(T* data, uint32_t capacity) {
    if (data == nullptr) return;
    for (uint32_t i = 0; i < capacity; ++i) data[i].~T();
    std::free(data);
  }
  void destroy() {
    destroyStorage(data_, capacity_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }
  void swap(QELVector& other) {
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(data_, other.data_);
  }

  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  T* data_ = nullptr;
};

using QELKVVector = QELVector<QELKVPair, 16>;

struct WF_EXPORT QELBaseRet {
  QELBaseRet() = default;
  explicit QELBaseRet(int32_t code) : resultCode(code) {}
  QELBaseRet(int32_t code, int32_t detail, std::string detailMsg)
      : resultCode(code), detailCode(detail), detailMessage(std::move(detailMsg)) {}

  int32_t kind = 0;
  int32_t resultCode = -1;
  std::string message;
  int32_t detailCode = -1;
  std::string detailMessage;
  std::string extra;
};

struct WF_EXPORT QELInnerBaseRet {
  QELInnerBaseRet() = default;
  explicit QELInnerBaseRet(int32_t code) : resultCode(code) {}
  QELInnerBaseRet(int32_t code, int32_t kindValue) : kind(kindValue), resultCode(code) {}
  QELInnerBaseRet(int32_t code, int32_t detail, const QELString& detailMsg)
      : resultCode(code), detailCode(detail), detailMessage(detailMsg) {}
  QELInnerBaseRet(int32_t code, QELString msg, int32_t detail, const QELString& detailMsg)
      : resultCode(code), message(msg), detailCode(detail), detailMessage(detailMsg) {}

  int32_t kind = 0;
  int32_t resultCode = -1;
  QELString message;
  int32_t detailCode = -1;
  QELString detailMessage;
  QELString extra;
  // The report type the plug-in passes to every observer operation.
  int32_t exceptionType = 0;
};

// The output channel of an engine callback. The record never owns `buffer`
// or `outLength`: the caller allocates `buffer` zero-filled with at least
// bufferLength + 1 bytes, so what a dispatcher writes stays terminated.
struct WF_EXPORT QELInnerCrashRet : QELInnerBaseRet {
  using QELInnerBaseRet::QELInnerBaseRet;
  QELInnerCrashRet() = default;

  char* buffer = nullptr;
  int32_t bufferLength = 0;
  int32_t* outLength = nullptr;
};

// What the engine side derives from to answer the report pipeline's
// requests for data. Registered with QELCrash::SetCrashObserver; not owned.
class WF_EXPORT QELCrashObserver {
 public:
  virtual ~QELCrashObserver();
  // Writes into record.buffer (at most record.bufferLength bytes); answers
  // the number of bytes written.
  virtual int OnCrashExtraDataNotify(const QELInnerCrashRet& record);
  // A zero-terminated text owned by the observer, valid until the call has
  // returned; or null.
  virtual const char* OnCrashExtraMessageNotify(int reportType);
};

// Registered with QELCrash::SetCrashLogObserver; not owned.
class WF_EXPORT QELCrashLogObserver {
 public:
  virtual ~QELCrashLogObserver();
  // Null, or a text from the system allocator that the caller takes over.
  virtual char* OnCrashSetLogPathNotify(int reportType);
  virtual void OnCrashLogUploadResultNotify(int reportType, int result);
};

}  // namespace QEL
