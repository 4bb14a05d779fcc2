// A peer that misbehaves for the relational connections: it accepts connections on 127.0.0.1 and
// then either holds them open without a word or closes them at once.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace brindlepot::testing {

// Serves loopback TCP for tests: the constructor binds, learns the port and starts an accept
// thread, and the destructor stops that thread before closing what it kept. Construct it first,
// pass port() to the code under test, and call wait_accepted() to know that a connect reached the
// peer.
class Listener {
  public:
    // Silent keeps each accepted socket open and unanswered until destruction; HangUp closes each
    // one as soon as it is accepted.
    enum class Mode { Silent, HangUp };
    explicit Listener(Mode mode) : mode_(mode) {
        // The address is zeroed, so the port is 0 and the kernel picks a free one, which
        // getsockname then reads back into port_.
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Loops until accept fails, which the destructor causes by shutting down and closing fd_.
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                if (mode_ == Mode::HangUp) {
                    ::close(c);
                } else {
                    // Only the accept thread touches accepted_ until the destructor has joined it.
                    accepted_.push_back(c);
                }
                // Counted after the socket is closed or kept, so a waiter never sees a count for
                // an unhandled connection.
                ++accepts_;
            }
        });
    }
    // The join must come after the listening socket is shut, or it would wait on a blocked accept,
    // and before the loop over accepted_, so the thread no longer writes it.
    ~Listener() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (int c : accepted_) ::close(c);
    }
    int port() const { return port_; }
    // Until a connection was accepted.
    void wait_accepted() const {
        while (accepts_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

  private:
    Mode mode_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::vector<int> accepted_;
    // Atomic because wait_accepted polls it from another thread.
    std::atomic<int> accepts_{0};
};

}  // namespace brindlepot::testing
