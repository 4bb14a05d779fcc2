// MySQL connection against a peer that accepts and never answers.
#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "engine/core/error.hpp"
#include "engine/source/mysql/connection.hpp"
#include "tests/cpp/engine/source/listener.hpp"

namespace bp = brindlepot;
namespace my = brindlepot::source::mysql;
using bp::testing::Listener;

TEST(MySqlConnect, StopFreesAConnectToAPeerThatNeverAnswers) {
    Listener silent(Listener::Mode::Silent);
    bp::MySqlSourceConfig source;
    source.dsn = "mysql://u@127.0.0.1:" + std::to_string(silent.port()) + "/d";
    std::stop_source stop;
    // A sibling partition fails while this one waits for the server's greeting.
    std::jthread stopper([&] {
        silent.wait_accepted();
        stop.request_stop();
    });
    try {
        my::MySqlConn::connect(source, stop.get_token());
        ADD_FAILURE() << "connected";
    } catch (const bp::EtlError& e) {
        EXPECT_EQ(e.display(), bp::EtlError::cancelled().display());
    }
}
