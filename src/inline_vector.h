// Internal: InlineVector, a vector of plain values that holds its first few in place, so that a
// small call's short lists (the runs of a row, the columns of a short gathered row) cost no
// allocation, and a longer one goes to the heap as a std::vector would.
#ifndef QZXFORM_SRC_INLINE_VECTOR_H_
#define QZXFORM_SRC_INLINE_VECTOR_H_

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace qzxf::detail {

// The members that the band stretch uses of a std::vector of T, for a T that is copied as bytes;
// N values in place. Not copied or moved: it may point into itself.
template <typename T, std::size_t N>
class InlineVector {
  static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                "values copied as bytes");
  static_assert(N > 0, "a value in place at least");

 public:
  // User-provided, so that value-initialization leaves the room in place as it is.
  InlineVector() noexcept {}
  InlineVector(const InlineVector&) = delete;
  InlineVector& operator=(const InlineVector&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }

  void clear() { size_ = 0; }
  void push_back(const T& v) {
    if (size_ == capacity_)
      Grow(size_ + 1);
    new (data_ + size_) T(v);
    ++size_;
  }
  // New values are value-initialized, as a std::vector's. Throws std::bad_alloc.
  void resize(std::size_t n) {
    if (n > capacity_)
      Grow(n);
    for (std::size_t i = size_; i < n; ++i)
      new (data_ + i) T();
    size_ = n;
  }

 private:
  // Room for at least `least` values, the ones held kept.
  void Grow(std::size_t least) {
    std::size_t capacity = capacity_ * 2;
    if (capacity < least)
      capacity = least;
    std::unique_ptr<T[]> more(new T[capacity]);
    if (size_ > 0)
      std::memcpy(static_cast<void*>(more.get()), data_, size_ * sizeof(T));
    heap_ = std::move(more);
    data_ = heap_.get();
    capacity_ = capacity;
  }

  alignas(T) unsigned char place_[N * sizeof(T)];
  T* data_ = reinterpret_cast<T*>(place_);
  std::size_t size_ = 0;
  std::size_t capacity_ = N;
  std::unique_ptr<T[]> heap_;
};

}  // namespace qzxf::detail

#endif  // QZXFORM_SRC_INLINE_VECTOR_H_
