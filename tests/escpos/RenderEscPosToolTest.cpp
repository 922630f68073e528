// tallyra-render-escpos as a process: the PNG it writes (read back with
// libpng) against the interpreter's receipts of the same stream, --split
// and --width, the byte offset and reason of a stream it refuses, and its
// exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <string>
#include <vector>

#include "EscPosTestSupport.h"
#include "Programs.h"

namespace tallyra::escpos::test {
namespace {

using tallyra::test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Png {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> gray;  // one byte a pixel
};

std::optional<Png> readPng(const std::string& bytes) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    image.format = PNG_FORMAT_GRAY;
    Png png;
    png.width = image.width;
    png.height = image.height;
    png.gray.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, png.gray.data(), 0, nullptr)) return std::nullopt;
    return png;
}

// The PNG shows the receipt's dots, rows from `top` on.
void expectShows(const Png& png, const producer::ReceiptImage& receipt, std::uint32_t top = 0) {
    ASSERT_EQ(png.width, receipt.width);
    ASSERT_LE(top + receipt.height, png.height);
    std::size_t differ = 0;
    for (std::uint32_t y = 0; y < receipt.height; ++y) {
        for (std::uint32_t x = 0; x < receipt.width; ++x) {
            differ += (png.gray[(top + y) * png.width + x] == 0) != ink(receipt, x, y);
        }
    }
    EXPECT_EQ(differ, 0u);
}

class RenderEscPosTool : public ::testing::Test {
  protected:
    tallyra::test::ProgramRun run(const std::vector<std::string>& args) {
        return tallyra::test::runProgram(
            tallyra::test::buildPath("src/tools/tallyra-render-escpos"), args, dir_);
    }
    std::string fixturePath(const std::string& name) {
        return tallyra::test::sourcePath("tests/fixtures/escpos/" + name);
    }
    std::string file(const std::string& name, const std::string& content) {
        tallyra::test::writeFile(dir_.file(name), content);
        return dir_.file(name);
    }
    TempDir dir_{"tly-render"};
};

TEST_F(RenderEscPosTool, WritesEveryReceiptOneUnderTheOther) {
    const Rendered r = render(fixture("two-receipts.bin"));
    ASSERT_TRUE(r.receipts) << r.error.reason;
    ASSERT_EQ(r.receipts->size(), 2u);
    const auto out = run({fixturePath("two-receipts.bin")});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(out.err, "");
    const auto png = readPng(out.out);
    ASSERT_TRUE(png) << "standard output is no PNG";
    expectShows(*png, r.image(0));
    // The second below the first and the mark of the cut between them.
    ASSERT_GT(png->height, r.image(0).height + r.image(1).height);
    expectShows(*png, r.image(1), png->height - r.image(1).height);
}

TEST_F(RenderEscPosTool, WidthIsThePapers) {
    const auto out = run({"--width", "384", fixturePath("receipt-58mm.bin")});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    const auto png = readPng(out.out);
    ASSERT_TRUE(png);
    const Rendered r = render(fixture("receipt-58mm.bin"), kPaperWidth58mm);
    ASSERT_TRUE(r.receipts);
    expectShows(*png, r.image());
    const auto equals = run({"--width=576", fixturePath("receipt-58mm.bin")});
    ASSERT_EQ(equals.exitCode, 0) << equals.err;
    EXPECT_EQ(readPng(equals.out)->width, 576u);
}

TEST_F(RenderEscPosTool, SplitWritesOneNumberedPngPerReceipt) {
    const Rendered r = render(fixture("codepages.bin"));
    ASSERT_TRUE(r.receipts);
    ASSERT_EQ(r.receipts->size(), 8u);
    const std::string split = dir_.file("receipts");
    const auto out = run({"--split", split, fixturePath("codepages.bin")});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    std::string listed;
    for (int i = 1; i <= 8; ++i) {
        const std::string path = split + "/receipt-00" + std::to_string(i) + ".png";
        listed += path + "\n";
        const auto png = readPng(tallyra::test::readFile(path));
        ASSERT_TRUE(png) << path;
        expectShows(*png, r.image(static_cast<std::size_t>(i - 1)));
    }
    EXPECT_EQ(out.out, listed);
    EXPECT_FALSE(tallyra::test::fileExists(split + "/receipt-009.png"));
}

TEST_F(RenderEscPosTool, RefusedStreamsNameTheOffsetAndTheReason) {
    struct Case {
        std::string content;
        const char* message;
    };
    const Case cases[] = {
        {"%PDF-1.4\n", "byte 0: the stream is a PDF document"},
        {std::string("Hi\n\x1dv0\x00\x02\x00\x02\x00\xff", 12),
         "byte 3: the stream ends inside GS v 0 (raster image), which begins at byte 3"},
        {"", "byte 0: the stream is empty"},
        {"\x1b@", "byte 2: the stream prints nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string path = file("job.bin", c.content);
        const auto out = run({path});
        EXPECT_EQ(out.exitCode, 65);
        EXPECT_EQ(out.out, "");
        EXPECT_THAT(out.err, StartsWith("tallyra-render-escpos: " + path + ": " + c.message));
        EXPECT_EQ(out.err.find('\n'), out.err.size() - 1) << "one line";
    }
}

TEST_F(RenderEscPosTool, NotesTellTheCommandsThatPrintNothing) {
    const std::string path = file("job.bin", std::string("A\x1bp\x00\x19\xfa\n", 7));
    const auto out = run({"--notes", path});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    EXPECT_THAT(
        out.err,
        HasSubstr("tallyra-render-escpos: byte 1: ESC p 0 25 250 (cash drawer pulse) consumed\n"));
    EXPECT_TRUE(readPng(out.out));
}

TEST_F(RenderEscPosTool, ExitStatuses) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const std::string job = fixturePath("two-receipts.bin");
    const Case cases[] = {
        {{dir_.file("missing.bin")}, 66, "cannot open"},
        {{dir_.path()}, 66, "is a directory"},
        {{"--width", "100", "--width", "100000", job},
         64,
         "is not a number of dots from 64 to 2048"},
        {{"--width", "80mm", job}, 64, "is not a number of dots"},
        {{"--width"}, 64, "option '--width' needs a value"},
        {{"--split"}, 64, "option '--split' needs a directory"},
        {{job, job}, 64, "more than one FILE"},
        {{"--colour", job}, 64, "--colour"},
        {{"--split", file("plain", "x"), job}, 73, "plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto out = run(c.args);
        EXPECT_EQ(out.exitCode, c.status);
        EXPECT_THAT(out.err, StartsWith("tallyra-render-escpos: "));
        EXPECT_THAT(out.err, HasSubstr(c.message));
        if (c.status == 64) {
            EXPECT_THAT(out.err, HasSubstr("Try 'tallyra-render-escpos --help'"));
        }
        EXPECT_EQ(out.out, "");
    }
}

}  // namespace
}  // namespace tallyra::escpos::test
