// Small local files read whole: only regular files, and never a wait for a FIFO's writer.
#include "platform/text/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace text = brindlepot::text;
namespace fs = std::filesystem;

TEST(ReadRegularFile, OnlyRegularFilesWithinTheBound) {
    const fs::path dir = fs::temp_directory_path() / ("bp-file-test-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string regular = (dir / "key.json").string();
    std::ofstream(regular) << "0123456789";
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        std::string path;
        std::optional<std::size_t> max;
        std::string want;  // the content, or "error: " and the reason
        bool too_large = false;
    } cases[] = {
        {regular, std::nullopt, "0123456789"},
        {regular, 10, "0123456789"},
        {regular, 9, "error: larger than 0 KiB", true},
        // No writer: opening it for reading would wait for one.
        {fifo, std::nullopt, "error: not a regular file"},
        {"/dev/null", std::nullopt, "error: not a regular file"},
        {dir.string(), std::nullopt, "error: Is a directory"},
        {(dir / "missing").string(), std::nullopt, "error: No such file or directory"},
    };
    for (const auto& c : cases) {
        try {
            EXPECT_EQ(text::read_regular_file(c.path, c.max), c.want) << c.path;
        } catch (const text::FileReadError& e) {
            EXPECT_EQ(std::string("error: ") + e.what(), c.want) << c.path;
            EXPECT_EQ(e.too_large(), c.too_large) << c.path;
        }
    }
    fs::remove_all(dir);
}
