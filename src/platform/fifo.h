// SPDX-License-Identifier: GPL-2.0-or-later
// A first-in first-out queue on one vector: nothing is allocated until the first element comes
// (std::deque allocates at its construction, which counts when a run holds hundreds of them),
// and the elements lie together.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

template <typename T>
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }
  T& operator[](size_t i) { return items_[head_ + i]; }
  const T& operator[](size_t i) const { return items_[head_ + i]; }
  void push_back(T value) { items_.push_back(std::move(value)); }
  T& emplace_back() { return items_.emplace_back(); }
  // Removes the first element. The room of those removed is given back once they are half.
  void pop_front() {
    items_[head_] = T();
    if (++head_ == items_.size()) {
      clear();
    } else if (head_ * 2 >= items_.size() && head_ >= 64) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void clear() {
    items_.clear();
    head_ = 0;
  }

 private:
  std::vector<T> items_;
  size_t head_ = 0;
};
