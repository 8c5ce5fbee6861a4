// Trace log: thresholds, header pieces, function traces, hex dumps and the file output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "arx/arx.h"
#include "arx_test_util.h"

using ARX::CTraceCategory;
using ARX::CTraceFileAndLineInfo;

namespace {

// Each test gets its own runtime directory from RuntimeDir. The tests expect relative log names
// such as trace.log to land there, and Log reads them back.
class TraceTest : public ::testing::Test {
protected:
    kavra::test::RuntimeDir dir;
    std::string Log() const { return kavra::test::ReadAll(dir.file("trace.log")); }
    // access with F_OK tells an absent log apart from an empty one.
    bool LogExists() const { return access(dir.file("trace.log").c_str(), F_OK) == 0; }
};

// Pattern match where '#' stands for one digit, '+' for one or more digits, and every
// other character for itself.
bool Matches(const std::string& text, const std::string& pattern) {
    // The index is bounds-checked, so running off the end of text counts as no digit.
    auto digit = [&](std::size_t t) { return t < text.size() && text[t] >= '0' && text[t] <= '9'; };
    std::size_t t = 0;
    for (char c : pattern) {
        // '#' takes exactly one digit. '+' takes one digit and then every further digit greedily,
        // so "[PID:+]" matches "[PID:4021]". A digit can never be matched literally.
        if (c == '#' || c == '+') {
            if (!digit(t)) return false;
            ++t;
            if (c == '+')
                while (digit(t)) ++t;
        } else {
            if (t >= text.size() || text[t] != c) return false;
            ++t;
        }
    }
    // The whole text must be used up. Matching "ab12" against "ab#" stops at index 3 of 4 and
    // fails, while "ab+" succeeds.
    return t == text.size();
}

// Counting '\n' gives the number of lines written.
int CountOf(const std::string& s, char c) {
    int n = 0;
    for (char x : s) n += x == c;
    return n;
}

// Seventeen bytes, one more than a full dump row of 16, so the 17-byte case spills onto a second
// row.
const unsigned char kDump[17] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0xAB};

}  // namespace

TEST_F(TraceTest, LevelThreshold) {
    struct Case {
        std::uint32_t categoryLevel;
        std::uint32_t lineLevel;
        bool written;
    };
    // By the table, a line is written exactly when its level is at most the category's: 0 passes
    // at 0, 4 fails at 3, and 3 passes at 4.
    const Case cases[] = {{0, 3, false}, {0, 5, false}, {0, 0, true}, {3, 3, true},
                          {3, 4, false}, {4, 3, true},  {7, 7, true}};
    for (const auto& c : cases) {
        // The log is removed first so each case is judged on its own output only.
        unlink(dir.file("trace.log").c_str());
        CTraceCategory cat(0x14, c.categoryLevel, "TOKEN", "trace.log");
        CTraceFileAndLineInfo(__FILE__, __LINE__)(cat, c.lineLevel, "line %d\n", 1);
        // A line counts as written only when the file exists and is not empty.
        EXPECT_EQ(LogExists() && !Log().empty(), c.written) << c.categoryLevel << "/" << c.lineLevel;
    }
}

TEST_F(TraceTest, ConstructorFlags) {
    const CTraceCategory toStdout(0x10, 4, "TraceGeneral");
    // The constructor adds bits of its own to the flags passed in: 0x10 is reported as 0x11, and
    // with a file 0x14 is reported as 0x1000015.
    EXPECT_EQ(toStdout.GetFlags(), 0x11u);
    EXPECT_EQ(toStdout.GetFile(), nullptr);
    const CTraceCategory toFile(0x14, 0, "TOKEN", "x.log");
    EXPECT_EQ(toFile.GetFlags(), 0x1000015u);

    EXPECT_EQ(ARX::arxTraceGeneral.GetFlags(), 0x11u);
    EXPECT_EQ(ARX::arxTraceGeneral.GetLevel(), 4u);
    EXPECT_STREQ(ARX::arxTraceGeneral.GetName(), "TraceGeneral");
    // Both shared categories write to one file at level 0, so by default only level-0 lines reach
    // it.
    for (const CTraceCategory* c : {&Kavra::g_TokenTrace, &Kavra::g_P11Trace}) {
        EXPECT_EQ(c->GetFlags(), 0x1000015u);
        EXPECT_EQ(c->GetLevel(), 0u);
        EXPECT_STREQ(c->GetFile(), "Kavra_ORBA_XJ.log");
    }
    EXPECT_STREQ(Kavra::g_TokenTrace.GetName(), "TOKEN");
    EXPECT_STREQ(Kavra::g_P11Trace.GetName(), "P11");
}

TEST_F(TraceTest, DeliverableCategoriesWriteIntoTheRuntimeDirectory) {
    // Level 3 is above these categories' level 0, so this line is dropped.
    ARX_TRACE(Kavra::g_TokenTrace, 3, "dropped %d\n", 3);
    ARX_TRACE(Kavra::g_TokenTrace, 0, "token %d\n", 0);
    ARX_TRACE(Kavra::g_P11Trace, 0, "p11 %d\n", 0);
    const std::string log = kavra::test::ReadAll(dir.file("Kavra_ORBA_XJ.log"));
    EXPECT_EQ(log.find("dropped"), std::string::npos);
    // Exactly the two level-0 lines arrive, in call order.
    EXPECT_EQ(CountOf(log, '\n'), 2);
    const std::string shape = (
        "[TOKEN][##,##:##:##.000][Level:0][arx_trace_test.cpp(+)]token 0\n"
        "[P11][##,##:##:##.000][Level:0][arx_trace_test.cpp(+)]p11 0\n");
    EXPECT_TRUE(Matches(log, shape)) << log;
}

TEST_F(TraceTest, HeaderPiecesInOrder) {
    struct Case {
        std::uint32_t flags;
        const char* file;
        const char* pattern;
    };
    // Each flag adds one header piece between the name and the message, in a fixed order. 0x40
    // removes the level piece, and with both 0x08 and 0x10 set the full path is printed.
    const Case cases[] = {
        {0x00, "/a/b/src.cpp", "[N][Level:2]msg\n"},
        {0x02, "/a/b/src.cpp", "[N][N][Level:2]msg\n"},
        {0x04, "/a/b/src.cpp", "[N][##,##:##:##.000][Level:2]msg\n"},
        {0x08, "/a/b/src.cpp", "[N][Level:2][/a/b/src.cpp(42)]msg\n"},
        {0x10, "/a/b/src.cpp", "[N][Level:2][src.cpp(42)]msg\n"},
        {0x10, "src.cpp", "[N][Level:2][src.cpp(42)]msg\n"},
        {0x18, "dir/src.cpp", "[N][Level:2][dir/src.cpp(42)]msg\n"},  // full wins
        {0x20, "/a/b/src.cpp", "[N][Level:2][PID:+][TID:+]msg\n"},
        {0x40, "/a/b/src.cpp", "[N]msg\n"},
        {0x7E, "/a/b/src.cpp",
         "[N][N][##,##:##:##.000][/a/b/src.cpp(42)][PID:+][TID:+]msg\n"},
    };
    for (const auto& c : cases) {
        unlink(dir.file("trace.log").c_str());
        // The category is built without a file, then pointed at an absolute path inside the test
        // directory.
        CTraceCategory cat(c.flags, 5, "N");
        const std::string path = dir.file("trace.log");
        cat.SetFile(path.c_str());
        CTraceFileAndLineInfo(c.file, 42)(cat, 2, "msg\n");
        EXPECT_TRUE(Matches(Log(), c.pattern)) << std::hex << c.flags << ": " << Log();
    }
    // The identifiers are this process's.
    CTraceCategory cat(0x20, 5, "N", "trace.log");
    unlink(dir.file("trace.log").c_str());
    CTraceFileAndLineInfo(nullptr, 0)(cat, 1, "x\n");
    EXPECT_NE(Log().find("[PID:" + std::to_string(getpid()) + "]"), std::string::npos) << Log();
}

TEST_F(TraceTest, StandardOutput) {
    // Without a file the category writes to standard output, which gtest captures here.
    CTraceCategory cat(0x10, 4, "TraceGeneral");
    testing::internal::CaptureStdout();
    CTraceFileAndLineInfo("/x/y/z.cpp", 9)(cat, 4, "to stdout %s\n", "ok");
    // Level 5 exceeds the category's 4, so only the first line is captured.
    CTraceFileAndLineInfo("/x/y/z.cpp", 9)(cat, 5, "dropped\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[TraceGeneral][Level:4][z.cpp(9)]to stdout ok\n");
}

TEST_F(TraceTest, HexDumpShapes) {
    struct Case {
        int length;
        const char* expected;  // after the header
    };
    // Up to 16 bytes follow the header on the same line after a tab. Beyond 16, each row of 16
    // starts on a new tab-indented line, and zero bytes give the header alone. The length is
    // printed as eight hex digits, so 17 shows as 0x00000011.
    const Case cases[] = {
        {5, "T(0x00000005):\t01 02 03 04 05 \n"},
        {16, "T(0x00000010):\t01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 \n"},
        {17, "T(0x00000011):\n\t01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 \n\tAB \n"},
        {0, "T(0x00000000):\n"},
    };
    for (const auto& c : cases) {
        unlink(dir.file("trace.log").c_str());
        CTraceCategory cat(0x40, 5, "H", "trace.log");
        cat.SetFlags(0x1000041);  // name only, no time, so the text is exact
        ARX::CTrace t("f.cpp", 1, &cat);
        t.Entry(9, "Dump");  // entry above the threshold: not written
        // The explicit level 3 passes the category's 5 even though the entry at 9 did not.
        t.WriteHex(3, "T", kDump, c.length);
        EXPECT_EQ(Log(), std::string("[H]") + c.expected) << c.length;
    }
    const std::string five = "[H]T(0x00000005):\t01 02 03 04 05 \n";
    EXPECT_EQ(CountOf(five, '\n'), 1) << "5 bytes: one line of text";

    // A dump above the threshold writes nothing; the entry-level form uses the entry level.
    unlink(dir.file("trace.log").c_str());
    CTraceCategory cat(0x00, 3, "H", "trace.log");
    ARX::CTrace t("f.cpp", 1, &cat);
    // Level 4 exceeds the category's 3, so nothing is written and no file is created.
    t.WriteHex(4, "T", kDump, 5);
    EXPECT_FALSE(LogExists());
    t.Entry(5, "Quiet");
    // The form without a level takes level 5 from Entry, which is also above 3.
    t.WriteHex("T", kDump, 5);
    EXPECT_FALSE(LogExists());
}

TEST_F(TraceTest, FunctionEntryAndLeave) {
    CTraceCategory cat(0x50, 3, "F", "trace.log");
    cat.SetFlags(0x1000051);  // name, short file, no level piece
    {
        ARX::CTrace t("/src/KavraToken.cpp", 77, &cat);
        t.Entry(3, "KavraT_Login");
        t("value=%d", 5);
    }
    // Leaving the scope runs the destructor, which writes the leave line ending in OK and a blank
    // line. Lines written with operator() carry the name but no file piece.
    EXPECT_EQ(Log(),
              "[F][KavraToken.cpp(77)]<Function KavraT_Login Entry>\n"
              "[F]value=5\n"
              "[F][KavraToken.cpp(77)]<Function KavraT_Login Leave> OK\n\n");

    unlink(dir.file("trace.log").c_str());
    {
        // Entry at level 5 is below the threshold, but an error leave line has level 3.
        ARX::CTrace t("/src/KavraToken.cpp", 80, &cat);
        t.Entry(5, "KavraT_RsaSign");
        t.SetErrorNo(static_cast<long>(0xE011FFFFu));
    }
    // The error number is shown in hex and as a signed decimal, and the entry line stays out of
    // the log.
    EXPECT_EQ(Log(), "[F][KavraToken.cpp(80)]<Function KavraT_RsaSign Leave> Error!!!=0xe011ffff(-535691265)\n\n");

    unlink(dir.file("trace.log").c_str());
    {
        ARX::CTrace unnamed("/src/x.cpp", 1, &cat);  // no Entry: no leave line either
        unnamed.SetErrorNo(1);
    }
    EXPECT_FALSE(LogExists());

    // Without a category the general one is used; its level 4 drops the default level 7.
    ARX::CTrace general("x.cpp", 1);
    EXPECT_EQ(&general.Category(), &ARX::arxTraceGeneral);
    EXPECT_EQ(general.Level(), 7u);
}

TEST_F(TraceTest, LongLinesAreCut) {
    CTraceCategory cat(0x40, 5, "L", "trace.log");
    cat.SetFlags(0x1000041);
    const std::string text(5000, 'x');
    CTraceFileAndLineInfo("f.cpp", 1)(cat, 1, "%s\n", text.c_str());
    const std::string log = Log();
    // The 5000-character line is cut so the file holds 2047 bytes in all, header included.
    EXPECT_EQ(log.size(), 2047u);
    EXPECT_EQ(log.substr(0, 3), "[L]");

    unlink(dir.file("trace.log").c_str());
    ARX::CTrace t("f.cpp", 1, &cat);
    t.Entry(9, "quiet");
    // Raising the category to the trace's level 9 lets the operator() line through. The level is
    // lowered again right after.
    cat.SetLevel(9);
    t("%s", text.c_str());
    cat.SetLevel(0);
    EXPECT_EQ(Log().size(), 2047u);
    EXPECT_EQ(Log().back(), '\n') << "the function trace's own newline survives the cut";
}

TEST_F(TraceTest, FileIsPrivateAndNoLinkIsFollowed) {
    CTraceCategory cat(0x14, 5, "S", "trace.log");
    // With umask 0 nothing masks the mode, so the 0600 checked below comes from the code that
    // creates the file.
    const mode_t old = umask(0);
    ARX_TRACE(cat, 1, "first\n");
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(dir.file("trace.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A symbolic link planted at the log's place is not written through.
    const std::string target = dir.file("victim");
    { std::ofstream(target) << "keep"; }
    // A link planted under the log's name points at another file whose content must stay
    // untouched.
    ASSERT_EQ(symlink(target.c_str(), dir.file("link.log").c_str()), 0);
    CTraceCategory linked(0x14, 5, "S", "link.log");
    ARX_TRACE(linked, 1, "must not arrive\n");
    EXPECT_EQ(kavra::test::ReadAll(target), "keep");

    // An unwritable place loses the line without harm.
    CTraceCategory nowhere(0x14, 5, "S", "/nonexistent-dir/x.log");
    // The test only needs this call to return without throwing or crashing.
    ARX_TRACE(nowhere, 1, "lost\n");
}

TEST_F(TraceTest, LinesFromThreadsStayWhole) {
    CTraceCategory cat(0x20, 5, "T", "trace.log");
    std::vector<std::thread> threads;
    // Four threads write 100 lines each through one shared category.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&cat, t] {
            for (int i = 0; i < 100; ++i) ARX_TRACE(cat, 1, "thread %d line %d end\n", t, i);
        });
    for (auto& th : threads) th.join();
    std::istringstream in(Log());
    std::string line;
    int lines = 0;
    // Every line must match the full shape, so a line that is broken or mixed with another
    // thread's text fails. '#' fits the single-digit thread number and '+' fits line numbers 0 to
    // 99.
    const std::string shape = ("[T][##,##:##:##.000][Level:1][PID:+][TID:+]thread # line + end");
    while (std::getline(in, line)) {
        ++lines;
        EXPECT_TRUE(Matches(line, shape)) << line;
    }
    // 4 × 100 = 400 lines, none lost or merged.
    EXPECT_EQ(lines, 400);
}
