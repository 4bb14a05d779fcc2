// Starts the Node ClickHouse stand-in (tests/services/clickhouse/server.mjs) once per test binary
// on a free port, and talks to its control API.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/text/text.hpp"

namespace testing_ch {

namespace http = brindlepot::http;
namespace text = brindlepot::text;

inline constexpr const char* kUser = "loader";
inline constexpr const char* kPassword = "p@ss w'rd";

class StandIn {
  public:
    explicit StandIn(bool discard = false) {
        const char* env = std::getenv("BP_SOURCE_DIR");
        // An empty BP_SOURCE_DIR counts as unset, so the compile-time BP_SOURCE_DIR path is used
        // instead.
        std::string root = env && *env ? env : BP_SOURCE_DIR;
        std::string script = root + "/tests/services/clickhouse/server.mjs";
        int out[2], in[2];
        if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        // In the child, the pipe ends become stdout and stdin. All four originals are then closed,
        // so the only write end of the stdout pipe left open is the child's own stdout.
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(in[0], STDIN_FILENO);
            close(out[0]);
            close(out[1]);
            close(in[0]);
            close(in[1]);
            // Port 0 leaves the choice of port to the server. "--discard" is passed only when
            // discard is set.
            execlp("node", "node", script.c_str(), "--port", "0", "--user", kUser, "--password",
                   kPassword, "--watch-stdin", discard ? "--discard" : "--watch-stdin",
                   static_cast<char*>(nullptr));
            // If exec fails, the child exits without writing. The parent then reads end-of-file,
            // gets an empty line and throws.
            _exit(127);
        }
        // The parent must close its copy of out[1]. Otherwise the read loop below would never see
        // end-of-file if the child died before printing.
        close(out[1]);
        close(in[0]);
        // Our end of its stdin stays open for the life of this process: when we go, so does it.
        stdin_fd_ = in[1];
        // Close-on-exec keeps later exec'd programs from holding this write end, which would keep
        // the server's stdin from closing.
        fcntl(stdin_fd_, F_SETFD, FD_CLOEXEC);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        close(out[0]);
        if (line.empty()) throw std::runtime_error("the ClickHouse stand-in did not start");
        // std::stoi throws if the line does not start with a number.
        port_ = std::stoi(line);
    }

    // The server is sent SIGTERM and reaped with waitpid before its stdin pipe is closed.
    ~StandIn() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        close(stdin_fd_);
    }

    // A function-local static, so one server per test binary. It is started on the first call with
    // discard false and destroyed at program exit.
    static StandIn& get() {
        static StandIn instance;
        return instance;
    }

    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // A null body sends no payload. Any status other than 200 throws with the path, status and
    // reply. A 200 reply that is not JSON makes parse throw.
    nlohmann::json control(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nullptr) const {
        http::Request req;
        req.method = method;
        req.url = url("/__control/" + path);
        if (!body.is_null()) req.body = body.dump();
        auto resp = client_.send(req);
        if (resp.status != 200) {
            throw std::runtime_error("control " + path + ": " + std::to_string(resp.status) + " " +
                                     resp.body);
        }
        return nlohmann::json::parse(resp.body);
    }

    // Empties the server; `database` is made anew beside `default`, as a user's database would
    // exist before a transfer.
    void reset(const std::string& database = "analytics") const {
        control("POST", "reset", {{"databases", {database}}});
    }
    // An empty object, not null, so "{}" is actually sent as the body.
    void clear_requests() const { control("POST", "clear_requests", nlohmann::json::object()); }
    void fault(const nlohmann::json& f) const { control("POST", "faults", f); }
    nlohmann::json requests() const { return control("GET", "requests"); }
    // Runs one statement as a user would; throws on a refusal.
    std::string execute(const std::string& statement) const {
        http::Request req;
        req.method = "POST";
        req.url = url();
        req.body = statement;
        req.header("X-ClickHouse-User", kUser, true);
        req.header("X-ClickHouse-Key", kPassword, true);
        auto resp = client_.send(req);
        if (resp.status != 200) throw std::runtime_error(statement + ": " + resp.body);
        return resp.body;
    }
    nlohmann::json table(const std::string& db, const std::string& name) const {
        // Both names are percent-encoded, so characters such as '&' or '=' in a name cannot break
        // the query string.
        return control("GET", "table?database=" + text::percent_encode(db, text::kFormSafe) +
                                  "&name=" + text::percent_encode(name, text::kFormSafe));
    }
    std::vector<std::string> statements() const {
        std::vector<std::string> out;
        // An insert aborted before its query arrived is logged without a statement.
        for (const auto& r : requests())
            if (r["statement"].is_string()) out.push_back(r["statement"].get<std::string>());
        return out;
    }

  private:
    // pid_ and stdin_fd_ start at -1 but are always set before the constructor returns normally.
    pid_t pid_ = -1;
    int port_ = 0;
    int stdin_fd_ = -1;
    http::Client client_;
};

}  // namespace testing_ch
