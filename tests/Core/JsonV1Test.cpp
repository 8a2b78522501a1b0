/*
 * Pins the exact text of the JSON writer and the limits of the readers. JsonV1Number and
 * DumpJsonV1 are compared with literal strings, so a change in digits, spacing or key order shows
 * up here. ParseJsonLimited caps nesting before a document can reach the writer, and JsonInt
 * refuses numbers that do not fit an int.
 */
#include "Core/JsonV1.h"

#include <gtest/gtest.h>

TEST(JsonV1, NumberText)
{
    struct Case
    {
        double value;
        const char* text;
    };
    // Numbers keep 15 significant digits: 123456.789012345678 ends in 346 after rounding.
    // 999999999999999 just fits, while 1e15 needs a 16th digit and takes an exponent. On the small
    // side 1e-4 stays plain and 5e-5 does not.
    const Case cases[] = {
        {12.0, "12"},   {9.4, "9.4"},         {2500.0, "2500"},  {1e15, "1e+15"},
        {5e-5, "5e-05"}, {0.1, "0.1"},         {-2.25, "-2.25"},  {123456.789012345678, "123456.789012346"},
        {1e-4, "0.0001"}, {999999999999999.0, "999999999999999"},
    };
    for (const auto& c : cases) EXPECT_EQ(JsonV1Number(c.value), c.text) << c.value;
}

TEST(JsonV1, CompactSortedDocument)
{
    nlohmann::json reply;
    // push_back turns the missing member, a null, into an array. This key is added first but comes
    // out second, because keys are sorted; array elements keep their order.
    reply["componentInfo"].push_back({{"maxCPUFreqPerc", 98.5}});
    reply["benchmarks"].push_back({{"1CoreIntegerCPUBench", 12.0}});
    reply["benchmarks"].push_back({{"64CoreFloatCPUBench", 7}});
    reply["stateData"].push_back({{"128MB", "85.2"}});
    EXPECT_EQ(DumpJsonV1(reply), "{\"benchmarks\":[{\"1CoreIntegerCPUBench\":12},{\"64CoreFloatCPUBench\":7}],"
                                 "\"componentInfo\":[{\"maxCPUFreqPerc\":98.5}],\"stateData\":[{\"128MB\":\"85.2\"}]}");
    EXPECT_EQ(DumpJsonV1(nlohmann::json()), "null");
    EXPECT_EQ(DumpJsonV1({{"t", "a\"b\\c\n\x01"}}), "{\"t\":\"a\\\"b\\\\c\\n\\u0001\"}");
    EXPECT_EQ(DumpJsonV1({{"b", true}, {"n", nullptr}, {"u", 3u}, {"i", -4}}), "{\"b\":true,\"i\":-4,\"n\":null,\"u\":3}");
}

TEST(JsonV1, LargestNumbersReadBack)
{
    // Rounded to 15 digits these would read back as infinity.
    for (const double value : {-1.7976931348623157e308, 1.7976931348623157e308, 1.7976931348623155e308})
    {
        const std::string text = JsonV1Number(value);
        const nlohmann::json back = nlohmann::json::parse(text);
        EXPECT_EQ(back.get<double>(), value) << text;
    }
    // At 15 digits this would be 1.79769313486232e+308, above the largest double, so 17 digits are
    // written. 1.5e308 reads back finite and stays short.
    EXPECT_EQ(JsonV1Number(-1.7976931348623157e308), "-1.7976931348623157e+308");
    EXPECT_EQ(JsonV1Number(1.5e308), "1.5e+308");
}

TEST(JsonV1, NestingIsCappedAtParse)
{
    const auto nested = [](int depth, char open, char close)
    {
        return std::string(static_cast<std::size_t>(depth), open) +
               std::string(static_cast<std::size_t>(depth), close);
    };
    EXPECT_NO_THROW(ParseJsonLimited(nested(MaxJsonDepth, '[', ']')));
    EXPECT_THROW(ParseJsonLimited(nested(MaxJsonDepth + 1, '[', ']')), std::runtime_error);
    // The reproducer: 50,000 deep must be refused, not overflow the stack in the writer.
    std::string deep;
    for (int i = 0; i < 50000; ++i)
        deep += "{\"a\":";
    // The braces balance, so depth is the only ground for refusal.
    deep += "1" + std::string(50000, '}');
    try
    {
        ParseJsonLimited(deep);
        ADD_FAILURE() << "a reply 50,000 deep was accepted";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "malformed JSON: nested deeper than 64 levels");
    }
    EXPECT_EQ(DumpJsonV1(ParseJsonLimited(R"({"b":[{"x":1}],"a":"t"})")), R"({"a":"t","b":[{"x":1}]})");
    // The library's parse_error does not derive from std::runtime_error, so callers must handle
    // both.
    EXPECT_THROW(ParseJsonLimited("{\"a\":"), nlohmann::json::parse_error);
}

TEST(JsonV1, IntsOutsideTheRangeOfIntAreRefused)
{
    // Fractions are cut toward zero: 25.9 gives 25 and -0.5 gives 0.
    const std::pair<const char*, int> fits[] = {
        {"25", 25}, {"-2147483648", -2147483648}, {"2147483647", 2147483647}, {"25.9", 25}, {"-0.5", 0}};
    for (const auto& [text, value] : fits)
        EXPECT_EQ(JsonInt(nlohmann::json::parse(text)), value) << text;
    for (const char* text : {"2147483648", "-2147483649", "18446744073709551615", "8222222222222222222222212",
                             "2147483648.0", "-1e300"})
        EXPECT_THROW(JsonInt(nlohmann::json::parse(text)), std::out_of_range) << text;
    EXPECT_THROW(JsonInt(nlohmann::json::parse(R"("25")")), nlohmann::json::type_error);
}
