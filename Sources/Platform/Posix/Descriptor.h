#pragma once

#include <unistd.h>

// An owned file descriptor for the Posix implementations, closed when it goes away.
namespace platform {
namespace posix {

// Move-only owner of one descriptor; -1 when empty.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int value) : descriptor(value) {}
    Descriptor(Descriptor&& other) noexcept : descriptor(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            descriptor = other.release();
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return descriptor; }
    bool valid() const { return descriptor >= 0; }
    int release() {
        const int value = descriptor;
        descriptor = -1;
        return value;
    }
    void reset() {
        if (descriptor >= 0) ::close(descriptor);
        descriptor = -1;
    }

private:
    int descriptor = -1;
};

}  // namespace posix
}  // namespace platform
