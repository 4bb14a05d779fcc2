#pragma once
// The BigQuery stand-in (tests/services/bigquery/server.mjs) as the C++ tests see it: started
// once per ctest run by the bq_standin fixture (BP_BQ_STANDIN_DIR), or by the first test of a
// binary run by hand, and stopped when that binary exits.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/http/http.hpp"

namespace bp_test {

class BqStandIn {
  public:
    static BqStandIn& get() {
        static BqStandIn instance;
        return instance;
    }

    int http_port() const { return http_port_; }
    int grpc_port() const { return grpc_port_; }
    std::string http_url() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
    std::string grpc_url() const { return "http://127.0.0.1:" + std::to_string(grpc_port_); }
    std::string metadata_host() const { return "127.0.0.1:" + std::to_string(http_port_); }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }
    std::string read(const std::string& name) const {
        std::ifstream in(file(name));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Points the client layer's endpoint overrides at the stand-in.
    void use_endpoints() const {
        setenv("BRINDLEPOT_BIGQUERY_REST_URL", (http_url() + "/bigquery/v2").c_str(), 1);
        setenv("BRINDLEPOT_BIGQUERY_STORAGE_URL", grpc_url().c_str(), 1);
        setenv("GCE_METADATA_HOST", metadata_host().c_str(), 1);
    }

    nlohmann::json control(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nullptr) const {
        brindlepot::http::Request req;
        req.method = method;
        req.url = http_url() + "/__control/" + path;
        if (!body.is_null()) {
            req.body = body.dump();
            req.header("Content-Type", "application/json");
        }
        auto resp = http_.send(req);
        if (resp.status != 200) throw std::runtime_error("control " + path + ": " + resp.body);
        if (resp.body.empty() ||
            resp.header("Content-Type").value_or("").find("json") == std::string_view::npos) {
            return resp.body;
        }
        return nlohmann::json::parse(resp.body);
    }

  private:
    BqStandIn() {
        const char* env = std::getenv("BP_BQ_STANDIN_DIR");
        if (env && *env) {
            dir_ = env;
        } else {
            dir_ = std::string(BP_BINARY_DIR) + "/bq-standin-" + std::to_string(getpid());
            run("start");
            own_ = true;
        }
        std::ifstream ports(dir_ + "/ports");
        ports >> http_port_ >> grpc_port_;
        if (http_port_ <= 0 || grpc_port_ <= 0) {
            throw std::runtime_error("no BigQuery stand-in ports in " + dir_);
        }
    }
    ~BqStandIn() {
        if (own_) run("stop");
    }
    void run(const char* what) const {
        std::string cmd =
            std::string(BP_SOURCE_DIR) + "/tests/services/bigquery/fixture.sh " + what + " " + dir_;
        if (std::system(cmd.c_str()) != 0 && std::string(what) == "start") {
            throw std::runtime_error("cannot start the BigQuery stand-in");
        }
    }

    std::string dir_;
    bool own_ = false;
    int http_port_ = 0;
    int grpc_port_ = 0;
    brindlepot::http::Client http_;
};

// A name unique to this test process, for tables and datasets shared with parallel tests.
inline std::string unique(const std::string& base) { return base + "_" + std::to_string(getpid()); }

}  // namespace bp_test
