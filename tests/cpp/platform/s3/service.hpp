#pragma once
// Starts a stand-in service (s3rver or the signature-checking S3) as a child process on a free
// port. The child prints its port on its first stdout line and exits when its stdin closes, so
// it never outlives the test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/cpp/platform/parquet/read_back.hpp"

namespace bp_test {

class Service {
  public:
    explicit Service(std::vector<std::string> argv) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::vector<char*> a;
            for (auto& s : argv) a.push_back(s.data());
            a.push_back(nullptr);
            execvp(a[0], a.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        close(out[0]);
        port_ = std::atoi(line.c_str());
        if (port_ <= 0) throw std::runtime_error("service did not report a port: " + line);
    }
    ~Service() {
        close(stdin_);
        int status = 0;
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) return;
            usleep(100000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    static std::vector<std::string> s3rver(std::vector<std::string> buckets) {
        std::vector<std::string> a = {"node", source_dir() + "/tests/services/s3/s3rver.mjs"};
        a.insert(a.end(), buckets.begin(), buckets.end());
        return a;
    }
    static std::vector<std::string> sigcheck(std::vector<std::string> buckets,
                                             bool small_parts = false) {
        std::vector<std::string> a = {"/usr/bin/python3",
                                      source_dir() + "/tests/services/s3/sigcheck_s3.py"};
        for (auto& b : buckets) a.insert(a.end(), {"--bucket", b});
        if (small_parts) a.push_back("--small-parts");
        return a;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

// Keys the signature-checking stand-in accepts.
inline const char* kStandinKey = "AKIDSTANDIN";
inline const char* kStandinSecret = "standin/secret+key";

// A port nothing listens on (bound, then released).
inline int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

}  // namespace bp_test
