// Intrusive strong counting: RefBase and the smart reference sp<T>.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace quorlin {

// Base of every counted object. The object deletes itself when its last
// strong reference is dropped; the id arguments name the holder and exist
// for debugging builds that trace references.
class RefBase {
  public:
    void incStrong(const void* id) const;
    void decStrong(const void* id) const;
    // Adds a count only while the object still has one: for holders that
    // know an object without owning it, and must not bring back one whose
    // last reference is being dropped.
    bool tryIncStrong(const void* id) const;
    int32_t getStrongCount() const { return mStrong.load(std::memory_order_relaxed); }

  protected:
    RefBase() = default;
    virtual ~RefBase();

  private:
    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;

    mutable std::atomic<int32_t> mStrong{0};
};

// A counted strong reference that may be empty. Copying adds a count,
// destruction or clear() drops one.
template <typename T>
class sp {
  public:
    sp() = default;
    sp(std::nullptr_t) {}
    sp(T* object) : mObject(object) { acquire(); }
    sp(const sp& other) : mObject(other.mObject) { acquire(); }
    sp(sp&& other) noexcept : mObject(std::exchange(other.mObject, nullptr)) {}
    template <typename U>
    sp(const sp<U>& other) : mObject(other.get()) {
        acquire();
    }
    template <typename U>
    sp(sp<U>&& other) noexcept : mObject(other.release()) {}
    ~sp() { clear(); }

    sp& operator=(const sp& other) {
        sp copy(other);
        swap(copy);
        return *this;
    }
    sp& operator=(sp&& other) noexcept {
        sp moved(std::move(other));
        swap(moved);
        return *this;
    }
    sp& operator=(std::nullptr_t) {
        clear();
        return *this;
    }

    template <typename... Args>
    static sp make(Args&&... args) {
        return sp(new T(std::forward<Args>(args)...));
    }

    void clear() {
        if (T* object = std::exchange(mObject, nullptr)) {
            object->decStrong(this);
        }
    }
    // Hands the count over to the caller, leaving this reference empty.
    T* release() { return std::exchange(mObject, nullptr); }
    void swap(sp& other) noexcept { std::swap(mObject, other.mObject); }

    T* get() const { return mObject; }
    T* operator->() const { return mObject; }
    T& operator*() const { return *mObject; }
    explicit operator bool() const { return mObject != nullptr; }

    friend bool operator==(const sp& a, std::nullptr_t) { return a.mObject == nullptr; }
    template <typename U>
    friend bool operator==(const sp& a, const sp<U>& b) {
        return a.get() == b.get();
    }

  private:
    void acquire() {
        if (mObject != nullptr) {
            mObject->incStrong(this);
        }
    }

    T* mObject = nullptr;
};

}  // namespace quorlin
