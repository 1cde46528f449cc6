// Byte order, sorting, the packed and textual local date, the seconds since
// the epoch and the verification entry points.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "misc_hooks.h"
#include "pal.h"

namespace {

// Shifts calendar numbers to what std::tm holds: years count from 1900 and months from 0, so March
// 2024 becomes 124 and 2. Nothing is normalised, and the weekday, day of the year and daylight
// flag stay 0.
std::tm makeTm(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

// Builds the expected word independently of the library. From the low end the fields are five bits
// of halved seconds, six of minutes, five of hours, seven of years since 1900, four of month and
// five of day. Nothing is masked, so an argument too wide for its field would spill into the next
// one.
uint32_t fields(uint32_t halfSeconds, uint32_t minute, uint32_t hour, uint32_t years,
                uint32_t month, uint32_t day) {
    return halfSeconds | minute << 5 | hour << 11 | years << 16 | month << 23 | day << 27;
}

TEST(packDateTime, PacksEveryField) {
    // Nine seconds halve to 4, and 4 | 7<<5 | 14<<11 | 124<<16 | 3<<23 | 5<<27 is 0x29FC70E4.
    // Eight seconds give the same word in the table below, because the odd second is dropped.
    EXPECT_EQ(zarn::hooks::packDateTime(makeTm(2024, 3, 5, 14, 7, 9)), 0x29FC70E4u);

    struct Case {
        std::tm local;
        uint32_t expected;
    };
    // The rows reach the ends of the fields: 1900 packs as year 0, 2027 as 127, the largest value
    // seven bits hold, and a leap second of 60 as 30.
    const Case cases[] = {
        {makeTm(2024, 3, 5, 14, 7, 8), 0x29FC70E4u},
        {makeTm(1900, 1, 1, 0, 0, 0), fields(0, 0, 0, 0, 1, 1)},
        {makeTm(2027, 12, 31, 23, 59, 59), fields(29, 59, 23, 127, 12, 31)},
        {makeTm(2016, 12, 31, 23, 59, 60), fields(30, 59, 23, 116, 12, 31)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zarn::hooks::packDateTime(c.local), c.expected)
            << std::asctime(&c.local);
    }
}

TEST(packDateTime, YearsPastTheFieldSaturate) {
    // 2028 would be year 128 and carry into the month's bits, so the year is held at 127 while the
    // other fields keep their values.
    for (int year : {2028, 2100, 9999}) {
        std::tm late = makeTm(year, 11, 30, 22, 58, 57);
        EXPECT_EQ(zarn::hooks::packDateTime(late), fields(28, 58, 22, 127, 11, 30)) << year;
    }
    // Here tm_year is -1, which must become 0; shifted unchanged it would set every bit from 16
    // up.
    std::tm early = makeTm(1899, 6, 15, 1, 2, 3);
    EXPECT_EQ(zarn::hooks::packDateTime(early), fields(1, 2, 1, 0, 6, 15));
}

// Puts eight '#' bytes behind the size the formatter is told, then checks that they survive and
// that a terminator lies within size. A size of 0 leaves no room for a terminator, so the marker
// bytes themselves are returned.
std::string formatted(const std::tm& local, uint32_t size, int32_t timeOnly) {
    std::string buf(size + 8, '#');
    zarn::hooks::formatDateTime(local, buf.data(), size, timeOnly);
    EXPECT_EQ(buf.substr(size), std::string(8, '#')) << "wrote past the buffer";
    if (size == 0) return buf.substr(0, 8);
    EXPECT_NE(std::memchr(buf.data(), '\0', size), nullptr) << "not terminated";
    return buf.c_str();
}

TEST(formatDateTime, WritesZeroPaddedFields) {
    std::tm t = makeTm(2024, 3, 5, 14, 7, 9);
    EXPECT_EQ(formatted(t, 64, 1), "14:07:09");
    EXPECT_EQ(formatted(t, 64, 0), "2024-03-05_14-07-09");
    std::tm early = makeTm(987, 1, 2, 3, 4, 5);
    EXPECT_EQ(formatted(early, 64, -1), "03:04:05");
    EXPECT_EQ(formatted(early, 64, 0), "0987-01-02_03-04-05");
}

TEST(formatDateTime, CutsTextThatDoesNotFit) {
    std::tm t = makeTm(2024, 3, 5, 14, 7, 9);
    // The full text has 19 characters, so 20 bytes are the least that hold it with its terminator;
    // 19 bytes lose the last digit.
    EXPECT_EQ(formatted(t, 20, 0), "2024-03-05_14-07-09");
    EXPECT_EQ(formatted(t, 19, 0), "2024-03-05_14-07-0");
    EXPECT_EQ(formatted(t, 6, 0), "2024-");
    EXPECT_EQ(formatted(t, 6, 1), "14:07");
    EXPECT_EQ(formatted(t, 1, 1), "");
    EXPECT_EQ(formatted(t, 0, 1), "########");
}

// Sets TZ for the length of a test and puts the old value back. The new zone
// is not announced with tzset: the library must notice it on its own, as
// localtime would.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        // Copied at once, because a later setenv may change or free the string getenv points to.
        if (const char* old = getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
    }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;
    ~TimeZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Holds no value when TZ was not set, so that the destructor removes the variable instead of
    // setting it.
    std::optional<std::string> old_;
};

// Runs read() until the clock stayed on one second across it, and hands that
// second to check together with read()'s result.
template <typename Read, typename Check>
void atOneSecond(Read read, Check check) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::time_t before = std::time(nullptr);
        auto value = read();
        // A tick during the read leaves it unclear which second the result belongs to, so it is
        // discarded and read again.
        if (std::time(nullptr) != before) continue;
        check(before, value);
        return;
    }
    ADD_FAILURE() << "the clock never held still for one read";
}

TEST(palGetDateTime, PacksTheLocalTimeOfTheCurrentZone) {
    // POSIX zone strings count westward: <+0530>-5:30 is five and a half hours ahead of UTC, and
    // <-10>10 is ten hours behind.
    for (const char* zone : {"UTC0", "<+0530>-5:30", "<-10>10"}) {
        TimeZone tz(zone);
        atOneSecond(palGetDateTime, [&](std::time_t now, uint32_t word) {
            std::tm local{};
            // localtime_r need not look at TZ again, so the reference needs this call. The
            // library's word has already been read by now and gains nothing from it.
            tzset();
            ASSERT_NE(localtime_r(&now, &local), nullptr);
            EXPECT_EQ(word, zarn::hooks::packDateTime(local)) << zone;
        });
    }
}

TEST(palGetDateTimeString, WritesTheLocalTime) {
    TimeZone tz("<+0530>-5:30");
    auto read = [](int32_t timeOnly) {
        return [timeOnly] {
            char buf[32];
            std::memset(buf, '#', sizeof buf);
            EXPECT_EQ(palGetDateTimeString(buf, sizeof buf, timeOnly), 0);
            return std::string(buf);
        };
    };
    auto expect = [](const char* format) {
        return [format](std::time_t now, const std::string& text) {
            std::tm local{};
            tzset();
            ASSERT_NE(localtime_r(&now, &local), nullptr);
            char want[32];
            ASSERT_GT(std::strftime(want, sizeof want, format, &local), 0u);
            EXPECT_EQ(text, want);
        };
    };
    atOneSecond(read(1), expect("%H:%M:%S"));
    atOneSecond(read(0), expect("%Y-%m-%d_%H-%M-%S"));
}

TEST(palGetDateTimeString, SmallBufferGetsACutTerminatedText) {
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    // Five bytes hold the year's four digits and the terminator. A cut text still returns 0, and
    // the last three bytes must stay untouched.
    EXPECT_EQ(palGetDateTimeString(buf, 5, 0), 0);
    std::string year(buf);
    EXPECT_EQ(year.size(), 4u);
    EXPECT_TRUE(std::all_of(year.begin(), year.end(), [](char c) { return c >= '0' && c <= '9'; }))
        << year;
    EXPECT_EQ(std::string(buf + 5, 3), "###");
}

TEST(palGetSecondsSinceEpoch, FollowsTheCalendarClock) {
    std::time_t before = std::time(nullptr);
    uint32_t seconds = palGetSecondsSinceEpoch();
    std::time_t after = std::time(nullptr);
    EXPECT_GE(seconds, static_cast<uint32_t>(before));
    EXPECT_LE(seconds, static_cast<uint32_t>(after));
}

// The sensor's form of a value is its little-endian bytes, whatever the
// host's own order, and reading that form back gives the value again.
TEST(ByteOrder, ConversionsKeepEveryValue) {
    for (uint16_t v : {0x0000, 0x0001, 0x1234, 0x8000, 0xFFFF}) {
        const uint16_t sensor = palHostToSensor16(v);
        std::array<uint8_t, 2> bytes{};
        std::memcpy(bytes.data(), &sensor, sizeof sensor);
        EXPECT_EQ(bytes, (std::array<uint8_t, 2>{uint8_t(v), uint8_t(v >> 8)})) << v;
        EXPECT_EQ(palSensorToHost16(sensor), v);
    }
    for (uint32_t v : {0x00000000u, 0x00000001u, 0x11223344u, 0x80000000u, 0xFFFFFFFFu}) {
        const uint32_t sensor = palHostToSensor32(v);
        std::array<uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &sensor, sizeof sensor);
        EXPECT_EQ(bytes, (std::array<uint8_t, 4>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)})) << v;
        EXPECT_EQ(palSensorToHost32(sensor), v);
    }
}

TEST(ByteOrder, SensorOrderIsLittleEndian) {
    uint32_t word = palHostToSensor32(0x11223344u);
    uint16_t half = palHostToSensor16(0xA1B2);
    std::array<uint8_t, 4> wordBytes{};
    std::array<uint8_t, 2> halfBytes{};
    std::memcpy(wordBytes.data(), &word, sizeof word);
    std::memcpy(halfBytes.data(), &half, sizeof half);
    EXPECT_EQ(wordBytes, (std::array<uint8_t, 4>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(halfBytes, (std::array<uint8_t, 2>{0xB2, 0xA1}));
}

int compareInts(const void* a, const void* b) {
    int x = *static_cast<const int*>(a);
    int y = *static_cast<const int*>(b);
    // Subtracting would overflow for operands such as 2147483647 and -3; the two comparisons give
    // 1, 0 or -1 for any pair.
    return (x > y) - (x < y);
}

struct Record {
    uint32_t key;
    char tag[8];
};

int compareRecords(const void* a, const void* b) {
    uint32_t x = static_cast<const Record*>(a)->key;
    uint32_t y = static_cast<const Record*>(b)->key;
    return (x > y) - (x < y);
}

TEST(palSort, SortsByTheComparison) {
    int values[] = {5, -3, 9, 0, 5, -3, 2147483647, -2147483647 - 1};
    palSort(values, 8, sizeof(int), compareInts);
    EXPECT_TRUE(std::is_sorted(std::begin(values), std::end(values)));
    EXPECT_EQ(values[0], -2147483647 - 1);

    // The tags show that whole elements travel with their keys, not just the first four bytes.
    Record records[] = {{30, "thirty"}, {10, "ten"}, {20, "twenty"}};
    palSort(records, 3, sizeof(Record), compareRecords);
    EXPECT_STREQ(records[0].tag, "ten");
    EXPECT_STREQ(records[1].tag, "twenty");
    EXPECT_STREQ(records[2].tag, "thirty");
}

TEST(palSort, FewerThanTwoElementsStayAsTheyAre) {
    int values[] = {3, 1, 2};
    palSort(values, 0, sizeof(int), compareInts);
    palSort(values, 1, sizeof(int), compareInts);
    EXPECT_EQ(values[0], 3);
    EXPECT_EQ(values[1], 1);
    // With a count of 0 the array pointer may be null.
    palSort(nullptr, 0, sizeof(int), compareInts);
}

TEST(palVerify, NothingIsEverVerified) {
    // Cleared so that the last line can show that none of the ten calls between sets errno,
    // whether its argument is usable or null.
    errno = 0;
    EXPECT_EQ(palVerifyFileSignature("/proc/self/exe"), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(palVerifyFileSignature(nullptr), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(palVerifyCallerApplication("tool"), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(palVerifyCallerApplication(nullptr), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(palVerifyModuleSignature("/proc/self/exe"), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(palVerifyModuleSignature(nullptr), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(palVerifyServiceSignature("service"), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(palVerifyServiceSignature(nullptr), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(palVerifyProcessSignature(1), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(palVerifyProcessSignature(0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(errno, 0);
}

}  // namespace
