// A tiny loopback HTTP/1.1 server for the client tests: each request is parsed (Content-Length
// or chunked body) and handed to a handler that returns the raw answer to write, or nullopt to cut
// the connection. A tail, when given, goes on writing after the answer (a long or endless body)
// until it returns or the client goes away.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_http {

// One parsed request as the server saw it. connection is the 1-based number of the accepted
// connection it came on, so tests can tell whether two requests shared a connection.
struct SeenRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int connection = 0;

    // Returns the value of the first header whose name matches, ignoring ASCII case, or nullopt.
    // Later duplicates are never reached.
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [n, v] : headers) {
            if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
        }
        return std::nullopt;
    }
};

class MiniServer {
  public:
    using Handler = std::function<std::optional<std::string>(const SeenRequest&)>;
    // Writes bytes to the connection; false once the client is gone.
    using Send = std::function<bool(std::string_view)>;
    using Tail = std::function<void(const SeenRequest&, const Send&)>;

    explicit MiniServer(Handler handler, Tail tail = {})
        : handler_(std::move(handler)), tail_(std::move(tail)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 asks the kernel for any free port; getsockname below reads back the one it chose.
        addr.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, so the thread sees fd_ and port_ already set.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // The order matters. Setting stopping_ and shutting the listening socket down makes the
    // blocked accept fail, so the acceptor returns. Once it is joined, nothing else pushes to
    // workers_ or open_.
    ~MiniServer() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        acceptor_.join();
        // The acceptor is gone, so the lists no longer grow; workers may still lock for requests.
        std::vector<int> conns;
        {
            std::lock_guard lock(mutex_);
            conns = open_;
        }
        // Shutting each connection down wakes workers blocked in recv or send, so the joins below
        // finish. Closing comes after the joins, so no worker ever uses a descriptor that is
        // already closed and may have been reused.
        for (int c : conns) ::shutdown(c, SHUT_RDWR);
        for (auto& t : workers_) t.join();
        for (int c : conns) ::close(c);
    }

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int connections() const { return connections_; }
    // Returns a copy taken under the lock, because workers append to requests_ concurrently.
    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Builds a whole response with the fixed reason phrase X and a matching Content-Length. Each
    // line of extra_headers must end in \r\n. Example: answer(200, "hi") gives "HTTP/1.1 200
    // X\r\nContent-Length: 2\r\n\r\nhi".
    static std::string answer(int status, const std::string& body,
                              const std::string& extra_headers = "") {
        return "HTTP/1.1 " + std::to_string(status) +
               " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers +
               "\r\n" + body;
    }

    // A tail that offers `total` bytes of body ('x'), in chunks of chunked transfer coding when
    // `chunked` (ended properly if all are taken), and counts in `sent` what the client took.
    static Tail long_body(std::size_t total, bool chunked, std::atomic<std::size_t>& sent) {
        return [total, chunked, &sent](const SeenRequest&, const Send& send) {
            const std::string piece(64 * 1024, 'x');
            // The chunk size is written in hex, so the 65536-byte piece gets the head "10000\r\n".
            const std::string chunk_head = fmt::format("{:x}\r\n", piece.size());
            // Only whole 64 KiB pieces are offered, so total is rounded up: total 100000 sends two
            // pieces, 131072 bytes. sent counts only pieces written in full, including their CRLF
            // when chunked.
            for (std::size_t done = 0; done < total; done += piece.size()) {
                if (chunked && !send(chunk_head)) return;
                if (!send(piece) || (chunked && !send("\r\n"))) return;
                sent += piece.size();
            }
            // The zero chunk goes out only when the loop ran to its end. An early return leaves
            // the chunked body unterminated.
            if (chunked) send("0\r\n\r\n");
        };
    }

  private:
    void accept_loop() {
        while (!stopping_) {
            // After the destructor shuts fd_ down, accept returns a negative value and the loop
            // ends.
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            // Ids start at 1 and rise by one for each accepted connection.
            int id = ++connections_;
            std::lock_guard lock(mutex_);
            open_.push_back(c);
            workers_.emplace_back([this, c, id] { serve(c, id); });
        }
    }

    // Serves requests on one connection in order until the peer closes, a read fails, the handler
    // returns nullopt, a send fails, a tail has run, or the answer says Connection: close. buf
    // keeps bytes read past the current request, so pipelined requests are parsed from it in turn.
    void serve(int c, int id) {
        std::string buf;
        // Appends what one recv returns. It gives false on end of stream or on error, and every
        // caller then ends serve.
        auto fill = [&]() {
            char tmp[65536];
            ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buf.append(tmp, static_cast<std::size_t>(n));
            return true;
        };
        while (true) {
            std::size_t head_end;
            while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
                if (!fill()) return;
            }
            SeenRequest req;
            req.connection = id;
            std::string head = buf.substr(0, head_end);
            // The +4 drops the blank line that ends the head. Bytes after it stay in buf for the
            // body or the next request.
            buf.erase(0, head_end + 4);
            std::size_t line_end = head.find("\r\n");
            std::string first = head.substr(0, line_end);
            // Example: "GET /a HTTP/1.1" gives sp1 3 and sp2 6, so method is "GET" and target is
            // "/a".
            auto sp1 = first.find(' ');
            auto sp2 = first.find(' ', sp1 + 1);
            req.method = first.substr(0, sp1);
            req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
            // Header lines start after the request line's CRLF. A head that is only a request line
            // has no headers.
            std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
            while (pos < head.size()) {
                auto e = head.find("\r\n", pos);
                if (e == std::string::npos) e = head.size();
                std::string line = head.substr(pos, e - pos);
                // The value is everything after the first colon with leading spaces removed;
                // trailing blanks stay. Example: "Host:  x" gives the name "Host" and the value
                // "x".
                auto colon = line.find(':');
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                req.headers.emplace_back(line.substr(0, colon), value);
                pos = e + 2;
            }
            // Content-Length wins when both framing headers are present. With neither, the body
            // stays empty.
            if (auto cl = req.header("Content-Length")) {
                std::size_t n = std::stoul(*cl);
                while (buf.size() < n) {
                    if (!fill()) return;
                }
                req.body = buf.substr(0, n);
                buf.erase(0, n);
            } else if (auto te = req.header("Transfer-Encoding"); te && *te == "chunked") {
                while (true) {
                    std::size_t e;
                    while ((e = buf.find("\r\n")) == std::string::npos) {
                        if (!fill()) return;
                    }
                    // The size line is parsed as hex, so "1a" means 26 data bytes, and n + 2
                    // accounts for the CRLF after each chunk. The zero chunk ends the loop once
                    // its CRLF is consumed; trailers are not read.
                    std::size_t n = std::stoul(buf.substr(0, e), nullptr, 16);
                    buf.erase(0, e + 2);
                    while (buf.size() < n + 2) {
                        if (!fill()) return;
                    }
                    req.body += buf.substr(0, n);
                    buf.erase(0, n + 2);
                    if (n == 0) break;
                }
            }
            {
                // The request is recorded before the handler runs, so a request whose connection
                // gets cut still shows up in requests().
                std::lock_guard lock(mutex_);
                requests_.push_back(req);
            }
            auto out = handler_(req);
            if (!out) {
                ::shutdown(c, SHUT_RDWR);
                return;
            }
            // Loops because send may write only part of the bytes. MSG_NOSIGNAL turns a write to a
            // closed peer into an error return instead of SIGPIPE.
            const Send send = [c](std::string_view bytes) {
                std::size_t sent = 0;
                while (sent < bytes.size()) {
                    ssize_t n = ::send(c, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) return false;
                    sent += static_cast<std::size_t>(n);
                }
                return true;
            };
            if (!send(*out)) return;
            // With a tail, each connection carries just one request: once the tail returns, the
            // connection is shut down.
            if (tail_) {
                tail_(req, send);
                ::shutdown(c, SHUT_RDWR);
                return;
            }
            // Only the exact text "\r\nConnection: close\r\n", with that case and spacing, ends
            // the connection. Any other answer keeps it open for the next request.
            if (out->find("\r\nConnection: close\r\n") != std::string::npos) {
                ::shutdown(c, SHUT_RDWR);
                return;
            }
        }
    }

    Handler handler_;
    Tail tail_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    // mutex_ guards requests_, open_ and workers_. It is mutable so the const requests() can lock
    // it.
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<int> open_;
    std::vector<SeenRequest> requests_;
};

}  // namespace testing_http
