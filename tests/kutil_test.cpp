// SPDX-License-Identifier: Apache-2.0
#include "kutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace {

TEST(KUtilTest, Base64MatchesRfc4648Vectors) {
    // The cases cover empty input, one or two leftover bytes (padded with "==" or "="), bytes that
    // encode to '+' and '/', and three zero bytes, which are built with an explicit length so that
    // std::string keeps them instead of stopping at the first NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff", "/w=="},
        {std::string("\0\0\0", 3), "AAAA"},
        {"\xfb\xff", "+/8="},
        {"00-11-22-33-44-55", "MDAtMTEtMjItMzMtNDQtNTU="},
    };
    // Streaming c.first names the failing input in the message.
    for (const auto& c : cases) EXPECT_EQ(KUtil::base64Encode(c.first), c.second) << c.first;
}

TEST(KUtilTest, Base64OfLongInputHasNoLineBreakAndRoundTrips) {
    std::string data;
    // The cast wraps i * 7 into a char, so the data runs through many byte values; 3000 bytes is a
    // multiple of 3, so the encoding is exactly 3000 / 3 * 4 = 4000 characters with no padding.
    for (int i = 0; i < 3000; ++i) data += static_cast<char>(i * 7);
    const std::string encoded = KUtil::base64Encode(data);
    EXPECT_EQ(encoded.size(), 4000u);
    // The encoder must not wrap its output at any line width.
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
    EXPECT_EQ(base64Decode(encoded), data);
}

// Only spaces count: a leading tab and a trailing carriage return survive, and the inner space of
// " a b " stays.
TEST(KUtilTest, StringTrimRemovesSpacesOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"   ", ""},
        {"  eth0", "eth0"},
        {"\tkey ", "\tkey"},
        {"value\r", "value\r"},
        {" a b ", "a b"},
        {"x", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(KUtil::stringTrim(c.first), c.second) << c.first;
}

// getAppDir ends in '/', so a file name can be appended directly; the test binary itself is named
// unit-tests.
TEST(KUtilTest, GetAppDirIsTheTestExecutablesDirectory) {
    const std::string dir = KUtil::getAppDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.front(), '/');
    EXPECT_EQ(dir.back(), '/');
    EXPECT_TRUE(fileExists(dir + "unit-tests"));
}

// Only ASCII letters change case: digits, '-' and the byte \xe9 pass through. contain is
// case-sensitive and finds an empty needle anywhere.
TEST(KUtilTest, ToUpperCaseAndContain) {
    EXPECT_EQ(KUtil::toUpperCase("ab-9z\xe9"), "AB-9Z\xe9");
    EXPECT_TRUE(KUtil::contain("unsuccessful", "success"));
    EXPECT_FALSE(KUtil::contain("Success", "success"));
    EXPECT_TRUE(KUtil::contain("x", ""));
}

// Empty pieces are dropped wherever they fall; a separator may be several characters; an empty
// separator leaves the input whole.
TEST(KUtilTest, StringSplitDropsEmptyPieces) {
    using Pieces = std::vector<std::string>;
    EXPECT_EQ(KUtil::stringSplit("a,,b,", ","), (Pieces{"a", "b"}));
    EXPECT_EQ(KUtil::stringSplit(",a", ","), (Pieces{"a"}));
    EXPECT_EQ(KUtil::stringSplit("abc", ","), (Pieces{"abc"}));
    EXPECT_EQ(KUtil::stringSplit("", ","), (Pieces{}));
    EXPECT_EQ(KUtil::stringSplit("a--b", "--"), (Pieces{"a", "b"}));
    EXPECT_EQ(KUtil::stringSplit("abc", ""), (Pieces{"abc"}));
}

}  // namespace

namespace {

// An executable path far beyond any fixed buffer: the test binary is copied deep down and runs
// the test above, which holds only if the whole directory came back.
TEST(KUtilTest, GetAppDirWorksForVeryLongPaths) {
    // Without this guard, running the whole suite from the deep copy would make a still deeper
    // copy.
    if (KUtil::getAppDir().size() > 3000) GTEST_SKIP() << "already running from the deep copy";
    TempDir temp;
    std::string deep = temp.path();
    // Each level adds 201 characters, keeping every name within the usual 255-byte limit; a
    // 20-character temp path needs 16 levels, ending at 3236 characters.
    while (deep.size() < 3100) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep;
    }
    const std::string copy = deep + "/unit-tests";
    writeFile(copy, readFile(KUtil::getAppDir() + "unit-tests"));
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    std::vector<std::string> command = agentEmulator();
    command.push_back(copy);
    command.push_back("--gtest_filter=KUtilTest.GetAppDirIsTheTestExecutablesDirectory");
    // The copy runs only the short test above, with a 120-second limit.
    const RunResult result = runProgram(command, 120);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
}

}  // namespace
