#pragma once
// The per-request context: values that travel with a request (looked up by a
// typed key) and the cancellation that fires when the client goes away.
// A context belongs to one request and is used from that request's thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace platform::http {

class Context {
 public:
  // Values are assigned into storage the context keeps across reset(), so a
  // context reused for request after request stores its values without
  // allocating once warm.
  template <class K>
  void setValue(K key, std::string_view value) {
    auto id = std::type_index(typeid(K));
    for (auto& v : values_) {
      if (v.type == id && v.key == static_cast<std::int64_t>(key)) {
        v.value.assign(value.data(), value.size());
        v.set = true;
        return;
      }
    }
    values_.push_back({id, static_cast<std::int64_t>(key), std::string(value), true});
  }
  // The text stored under `key`, or null.
  template <class K>
  const std::string* value(K key) const {
    auto id = std::type_index(typeid(K));
    for (const auto& v : values_) {
      if (v.type == id && v.key == static_cast<std::int64_t>(key))
        return v.set ? &v.value : nullptr;
    }
    return nullptr;
  }

  bool cancelled() const { return cancelled_; }

  // Runs `f` once when the context is cancelled (at once when it already is).
  // Returns a handle for removeOnCancel.
  std::size_t onCancel(std::function<void()> f) {
    if (cancelled_) {
      f();
      return 0;
    }
    callbacks_.push_back(std::move(f));
    return callbacks_.size();
  }
  void removeOnCancel(std::size_t handle) {
    if (handle > 0 && handle <= callbacks_.size()) callbacks_[handle - 1] = nullptr;
  }

  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    auto cbs = std::move(callbacks_);
    for (auto& f : cbs) {
      if (f) f();
    }
  }

  void reset() {
    for (auto& v : values_) {
      v.set = false;
      // One odd value must not pin its size on the context.
      if (v.value.capacity() > kMaxKeptValue) std::string().swap(v.value);
      v.value.clear();
    }
    callbacks_.clear();
    cancelled_ = false;
  }

 private:
  static constexpr std::size_t kMaxKeptValue = 256;
  struct Value {
    std::type_index type;
    std::int64_t key;
    std::string value;
    bool set;
  };
  std::vector<Value> values_;
  std::vector<std::function<void()>> callbacks_;
  bool cancelled_ = false;
};

}  // namespace platform::http
