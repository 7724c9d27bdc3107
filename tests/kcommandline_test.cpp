// SPDX-License-Identifier: Apache-2.0
#include "kcommandline.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

using Values = std::vector<std::string>;
using Options = std::map<std::string, Values>;

// args are the words after the program name. options maps each option name, the text after one
// dash, to its values. defaults holds words before the first option or after a lone "-".
struct ParseCase {
    Values args;
    Options options;
    Values defaults;
};

TEST(KCommandLineTest, ParsesCommandLines) {
    // Rules the rows show: the first use of an option wins, and a repeat drops both itself and its
    // words ("-f ic x" loses "ic" and "x"). "--long" becomes option "-long", "-5" is an option
    // named "5", "-f=ic" is a single name, and a lone "-" ends an option's values. A single
    // argument is split at blanks and tabs; double quotes group, an unclosed quote runs to the
    // end, single quotes and backslashes are kept as text.
    const ParseCase cases[] = {
        {{}, {}, {}},
        {{"x", "-a", "1", "2", "-b"}, {{"a", {"1", "2"}}, {"b", {}}}, {"x"}},
        {{"-f", "mac", "-f", "ic"}, {{"f", {"mac"}}}, {}},
        {{"-f", "mac", "-o", "a", "-f", "ic", "x"}, {{"f", {"mac"}}, {"o", {"a"}}}, {}},
        {{"-a", "1", "-", "2"}, {{"a", {"1"}}}, {"2"}},
        {{"--long", "v"}, {{"-long", {"v"}}}, {}},
        {{"-f=ic"}, {{"f=ic", {}}}, {}},
        {{"-n", "-5"}, {{"n", {}}, {"5", {}}}, {}},
        {{"-u", "", "-f", "ic"}, {{"u", {""}}, {"f", {"ic"}}}, {}},
        {{"-F", "mac"}, {{"F", {"mac"}}}, {}},
        {{"-abc"}, {{"abc", {}}}, {}},
        {{"-"}, {}, {}},
        {{"-", "a"}, {}, {"a"}},
        // One argument is split at blanks and tabs, with double quotes grouping.
        {{"-f mac -o /tmp/out"}, {{"f", {"mac"}}, {"o", {"/tmp/out"}}}, {}},
        {{"-f\tmac\t\t-o  x "}, {{"f", {"mac"}}, {"o", {"x"}}}, {}},
        {{"-o \"/tmp/my file\""}, {{"o", {"/tmp/my file"}}}, {}},
        {{"-u \"\""}, {{"u", {""}}}, {}},
        {{"a\"b c\"d"}, {}, {"a", "b c", "d"}},
        {{"-o \"/tmp/x y"}, {{"o", {"/tmp/x y"}}}, {}},
        {{"\"-f mac\""}, {{"f", {"mac"}}}, {}},
        {{"\"a\" \"b\""}, {}, {"a", " ", "b"}},
        {{"\""}, {}, {}},
        {{" \t "}, {}, {}},
        {{"-f 'mac' a\\b"}, {{"f", {"'mac'", "a\\b"}}}, {}},
        // With two or more arguments nothing is split.
        {{"-o", "/tmp/my file"}, {{"o", {"/tmp/my file"}}}, {}},
        {{"-o", "/tmp/my file", "x"}, {{"o", {"/tmp/my file", "x"}}}, {}},
        {{"\"x\"", "-f", "\"mac\""}, {{"f", {"mac"}}}, {"x"}},
        {{"-f", "\"\""}, {{"f", {""}}}, {}},
        {{"-f", "a\"b\"", "\"c"}, {{"f", {"a\"b\"", "\"c"}}}, {}},
    };
    for (const ParseCase& c : cases) {
        std::string shown;
        // Brackets make empty and blank-holding arguments visible in the trace.
        for (const std::string& a : c.args) shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        Argv argv(c.args);
        const KCommandLine commandLine(argv.argc(), argv.argv());
        for (const auto& option : c.options) {
            EXPECT_TRUE(commandLine.hasOption(option.first)) << option.first;
            EXPECT_EQ(commandLine.getOptionValues(option.first), option.second) << option.first;
        }
        EXPECT_EQ(commandLine.getDefaultValues(), c.defaults);
        // Names absent from the row, including "-" and "", must be reported as missing with no
        // values. This shows that a lone "-" never becomes an option.
        for (const char* absent : {"f", "o", "u", "a", "long", "-", ""}) {
            if (c.options.count(absent) != 0) continue;
            EXPECT_FALSE(commandLine.hasOption(absent)) << absent;
            EXPECT_TRUE(commandLine.getOptionValues(absent).empty()) << absent;
        }
    }
}

TEST(KCommandLineTest, StripsEnclosingQuotesOfArgvInPlace) {
    // Argv puts a program name at index 0, so raw[1] is the first quoted argument.
    Argv argv({"\"x\"", "\"\"", "\"", "a\"b\"", "\"a\" \"b\""});
    char** raw = argv.argv();
    const KCommandLine commandLine(argv.argc(), raw);
    // Only a pair of quotes enclosing the whole argument is removed: "\"x\"" becomes x, and "\"a\"
    // \"b\"" keeps its inner quotes. A lone quote, or quotes not at both ends, stay as they are.
    EXPECT_STREQ(raw[1], "x");
    EXPECT_STREQ(raw[2], "");
    EXPECT_STREQ(raw[3], "\"");
    EXPECT_STREQ(raw[4], "a\"b\"");
    EXPECT_STREQ(raw[5], "a\" \"b");
}

TEST(KCommandLineTest, ToleratesNullArgv) {
    // A positive count with a null vector must give no defaults and no options.
    const KCommandLine commandLine(3, nullptr);
    EXPECT_TRUE(commandLine.getDefaultValues().empty());
    EXPECT_FALSE(commandLine.hasOption("f"));
}

TEST(KCommandLineTest, ParseArgsSplitsOneString) {
    // parseArgs takes a writable buffer, hence &text[0]. In x"y z" the opening quote starts a new
    // word, giving "x" and "y z".
    std::string text = "-o \"\" x\"y z\"";
    EXPECT_EQ(KCommandLine::parseArgs(&text[0]), (Values{"-o", "", "x", "y z"}));
}

}  // namespace
