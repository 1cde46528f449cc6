// zarn-yield's HTML page, rendered by a real browser: headless Chromium takes
// a screenshot, which must show the charts, and dumps the page's DOM, which
// must hold the lot's figures. Skipped where Chromium is not installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "json_reader.h"
#include "process_runner.h"
#include "test_support.h"

namespace {

using zarn::test::Json;
using zarn::test::parseJson;
using zarn::test::ProcessResult;
using zarn::test::readFile;
using zarn::test::runProcess;
using zarn::test::TempDir;
using zarn::test::writeFile;

using zarn::test::contains;

// Checks the HTML page that the ZARN_YIELD_PATH program writes, first as plain text and then as a
// browser shows it. A test writes logs into the fixture's temporary directory, runs the program on
// them and searches the file's text, so those checks run with no browser present. It then skips if
// the PATH search found no executable or the browser could not be started. Otherwise one browser
// run gives a PNG, which is decoded to RGB pixels so that bars can be found by colour, and a
// second run prints the DOM, which is searched for rows and labels.
std::string findChromium() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        for (const char* name : {"chromium", "chromium-browser"}) {
            std::string candidate = dirs.substr(start, end - start) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return "";
}

// The pixels lie row by row from the top with no padding, so rgb holds width * height * 3 bytes.
// columnsNear relies on this when it turns a byte offset into a column.
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;  // three bytes a pixel
};

// Each char passes through uint8_t first, because a signed char of 0xff would otherwise widen to
// 0xffffffff and spoil the higher bytes. The bytes 00 00 03 e8 give 1000. The caller must see to
// it that at + 3 lies inside the string.
uint32_t bigEndian(const std::string& s, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8 | static_cast<uint8_t>(s[at + 3]);
}

// PNG's Paeth predictor picks the neighbour closest to a + b - c, with ties going to a, then b.
// For a = 10, b = 20, c = 15 the estimate is 15, the distances are 5, 5 and 0, and c is returned.
// The arithmetic is in int because the estimate can leave the range of a byte.
int paeth(int a, int b, int c) {
    int p = a + b - c;
    int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Just enough PNG for a browser's screenshot: 8-bit RGB or RGBA, not
// interlaced.
std::optional<Image> decodePng(const std::string& png) {
    if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
    Image image;
    int channels = 0;
    std::string idat;
    // A chunk is a four-byte length, a four-byte type, the data and a four-byte checksum, so 12
    // bytes come on top of the data. The loop condition keeps the length and type readable, and
    // the check below keeps the data inside the file. The checksum is stepped over, not compared.
    for (size_t at = 8; at + 12 <= png.size();) {
        uint32_t length = bigEndian(png, at);
        std::string type = png.substr(at + 4, 4);
        if (at + 12 + length > png.size()) return std::nullopt;
        if (type == "IHDR") {
            image.width = bigEndian(png, at + 8);
            image.height = bigEndian(png, at + 12);
            int depth = static_cast<uint8_t>(png[at + 16]);
            int color = static_cast<uint8_t>(png[at + 17]);
            int interlace = static_cast<uint8_t>(png[at + 20]);
            if (depth != 8 || interlace != 0 || (color != 2 && color != 6)) return std::nullopt;
            channels = color == 2 ? 3 : 4;
        } else if (type == "IDAT") {
            // The compressed stream may be split between IDAT chunks at any byte, so the pieces
            // are joined before they are inflated.
            idat += png.substr(at + 8, length);
        }
        at += 12 + length;
    }
    // Zero channels means that no IHDR chunk was seen. The limit of 8192 on each side keeps the
    // buffer below at or under (8192 * 4 + 1) * 8192 bytes, about 268 MB, whatever the header
    // claims.
    if (channels == 0 || image.width == 0 || image.height == 0 || image.width > 8192 || image.height > 8192) {
        return std::nullopt;
    }
    size_t stride = static_cast<size_t>(image.width) * channels;
    // Each row is preceded by one filter byte. A 1000 by 2400 RGBA image has a stride of 4000 and
    // inflates to 4001 * 2400 = 9602400 bytes.
    std::vector<uint8_t> raw((stride + 1) * image.height);
    uLongf rawSize = raw.size();
    // uncompress takes the buffer's size in rawSize and leaves the number of bytes produced there.
    // Too much data is an error code, but too little is still Z_OK, so the size is compared as
    // well.
    if (uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
        rawSize != raw.size()) {
        return std::nullopt;
    }
    std::vector<uint8_t> pixels(stride * image.height);
    for (uint32_t y = 0; y < image.height; ++y) {
        uint8_t filter = raw[y * (stride + 1)];
        const uint8_t* in = &raw[y * (stride + 1) + 1];
        uint8_t* out = &pixels[y * stride];
        // The filters predict from rows that are already decoded, so up points into pixels and not
        // into raw. The row above the first one counts as zeros.
        const uint8_t* up = y > 0 ? &pixels[(y - 1) * stride] : nullptr;
        for (size_t x = 0; x < stride; ++x) {
            // The left neighbour is the same channel of the previous pixel, hence a step of 3 or 4
            // bytes and not 1. The first pixel of a row has none and uses 0.
            int a = x >= static_cast<size_t>(channels) ? out[x - channels] : 0;
            int b = up != nullptr ? up[x] : 0;
            int c = up != nullptr && x >= static_cast<size_t>(channels) ? up[x - channels] : 0;
            int predictor = 0;
            switch (filter) {
                case 0: predictor = 0; break;
                case 1: predictor = a; break;
                case 2: predictor = b; break;
                case 3: predictor = (a + b) / 2; break;
                case 4: predictor = paeth(a, b, c); break;
                default: return std::nullopt;
            }
            // The sum is taken modulo 256, as the format demands: 250 + 10 becomes 4.
            out[x] = static_cast<uint8_t>(in[x] + predictor);
        }
    }
    image.rgb.reserve(static_cast<size_t>(image.width) * image.height * 3);
    // Copies three bytes of each pixel and steps by channels, which drops the alpha byte of an
    // RGBA image.
    for (size_t i = 0; i < pixels.size(); i += channels) {
        image.rgb.insert(image.rgb.end(), &pixels[i], &pixels[i] + 3);
    }
    return image;
}

// The leftmost and rightmost columns holding a pixel near a colour.
std::pair<uint32_t, uint32_t> columnsNear(const Image& image, int r, int g, int b) {
    // With no matching pixel the result stays {width, 0}, a left edge beyond the right one. A
    // caller that tests the left edge against part of the width therefore fails when the colour is
    // missing.
    uint32_t left = image.width, right = 0;
    for (size_t i = 0; i + 2 < image.rgb.size(); i += 3) {
        if (std::abs(image.rgb[i] - r) <= 12 && std::abs(image.rgb[i + 1] - g) <= 12 &&
            std::abs(image.rgb[i + 2] - b) <= 12) {
            uint32_t x = static_cast<uint32_t>((i / 3) % image.width);
            left = std::min(left, x);
            right = std::max(right, x);
        }
    }
    return {left, right};
}

// Pixels within a small distance of a colour.
size_t pixelsNear(const Image& image, int r, int g, int b) {
    size_t n = 0;
    for (size_t i = 0; i + 2 < image.rgb.size(); i += 3) {
        if (std::abs(image.rgb[i] - r) <= 12 && std::abs(image.rgb[i + 1] - g) <= 12 &&
            std::abs(image.rgb[i + 2] - b) <= 12) {
            ++n;
        }
    }
    return n;
}

// Writes one run as exactly five log lines, which the line numbers in the expected warnings depend
// on. Milliseconds are split into seconds and three padded digits, so 537 becomes 0.537.
std::string run(unsigned unit, int bin, unsigned ms) {
    char time[96];
    std::snprintf(time, sizeof time, "Test Time, Unit, %u, Time, %u.%03u, seconds\n", unit, ms / 1000, ms % 1000);
    return "Script Type, 6015 , Pex7D4_4816_fdetscr_noStim\nSTART PART TESTING, Unit, " + std::to_string(unit) +
           "\nstep 1: done\nEND PART TESTING, Unit " + std::to_string(unit) + ", Bin, " + std::to_string(bin) +
           (bin == 1 ? " ,  PASS  \n" : ", **FAIL**\n") + time;
}

class YieldPageTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string chromium = findChromium();

    // The profile lives in the test's own directory, so a run neither reads nor changes the
    // user's. The window's width becomes the width of the screenshot, which the tests compare.
    std::vector<std::string> browser(int width = 1000) {
        std::vector<std::string> common = {chromium,
                                           "--headless",
                                           "--disable-gpu",
                                           "--disable-quic",
                                           "--no-first-run",
                                           "--disable-background-networking",
                                           "--disable-component-update",
                                           "--disable-sync",
                                           "--user-data-dir=" + dir.file("profile"),
                                           "--window-size=" + std::to_string(width) + ",2400"};
        // The browser's sandbox refuses to start as root.
        if (geteuid() == 0) common.push_back("--no-sandbox");
        return common;
    }

    // A screenshot of the page; none when the browser cannot start here.
    std::optional<Image> screenshot(const std::string& page, int width = 1000) {
        std::vector<std::string> shot = browser(width);
        shot.push_back("--screenshot=" + dir.file("shot.png"));
        shot.push_back("file://" + page);
        ProcessResult s = runProcess(shot, 120);
        // Exit code 127 is the usual sign that a command could not be executed. It yields no
        // image, and the first screenshot of a test then leads to a skip and not a failure.
        if (s.exitCode == 127) return std::nullopt;
        EXPECT_FALSE(s.timedOut);
        EXPECT_EQ(s.exitCode, 0) << s.err;
        std::optional<Image> image = decodePng(readFile(dir.file("shot.png")));
        // A screenshot that cannot be decoded is recorded as a failure here, so the test stays
        // failed even if the caller goes on to skip.
        EXPECT_TRUE(image.has_value()) << "no 8-bit PNG screenshot";
        return image;
    }

    // The browser parses the page and writes the document out again, so the text can differ from
    // the file: a quote written as &quot; comes back as a plain quote inside text, while &lt; and
    // &amp; stay escaped.
    std::string dom(const std::string& page) {
        std::vector<std::string> dump = browser();
        dump.push_back("--dump-dom");
        dump.push_back("file://" + page);
        ProcessResult d = runProcess(dump, 120);
        EXPECT_EQ(d.exitCode, 0) << d.err;
        return d.out;
    }
};

TEST_F(YieldPageTest, Page_RendersFiguresAndChartsInBrowser) {
    // 40 units: 30 pass, 6 fail with bin 5, 4 with bin 9; times spread out.
    std::string log;
    // Times run from 537 ms to 1980 ms in steps of 37. The median expected below is the 20th of
    // the 40 values, 500 + 37 * 20 = 1240 ms.
    for (unsigned u = 1; u <= 40; ++u) log += run(u, u <= 30 ? 1 : u <= 36 ? 5 : 9, 500 + 37 * u);
    writeFile(dir.file("lot.log"), log + "Script Type, 6011 , <b>&\"odd\"\nSTART PART TESTING, Unit, 99\n");
    std::string page = dir.file("page.html");
    ProcessResult y = runProcess({ZARN_YIELD_PATH, "--html=" + page, dir.file("lot.log")}, 60);
    ASSERT_EQ(y.exitCode, 0) << y.err;
    std::string html = readFile(page);

    // Self-contained: nothing fetched, nothing run.
    for (const char* outside : {"<script", "src=", "href=", "<link", "url(", "@import"}) {
        EXPECT_FALSE(contains(html, outside)) << outside;
    }
    EXPECT_TRUE(contains(html, "&lt;b&gt;&amp;&quot;odd&quot;")) << "names are escaped";

    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed; the page is not rendered";
    std::optional<Image> image = screenshot(page);
    if (!image) GTEST_SKIP() << chromium << " could not be started here";
    EXPECT_EQ(image->width, 1000u);
    size_t all = image->rgb.size() / 3;
    size_t white = pixelsNear(*image, 255, 255, 255);
    // More than one pixel in a hundred must differ from white.
    EXPECT_GT(all - white, all / 100) << "the page looks blank";
    EXPECT_GT(pixelsNear(*image, 0xc0, 0x39, 0x2b), 1000u) << "no Pareto bars";
    EXPECT_GT(pixelsNear(*image, 0x2e, 0x86, 0xc1), 1000u) << "no histogram bars";

    std::string d = dom(page);
    // The summary row: 40 runs, 30 passed, 75.00% yield, 41 units, 1 untested.
    EXPECT_TRUE(contains(d, "<td>all</td><td>40</td><td>30</td><td>75.00%</td><td>41</td><td>1</td><td>75.00%</td>"))
        << d;
    EXPECT_TRUE(contains(d, ">bin 5</text>")) << d;
    EXPECT_TRUE(contains(d, ">bin 9</text>")) << d;
    EXPECT_TRUE(contains(d, "median 1.240")) << d;
    EXPECT_TRUE(contains(d, "<td>6011 &lt;b&gt;&amp;\"odd\"</td>")) << d;
    // The Pareto's share and cumulative line of the ten failing runs.
    EXPECT_TRUE(contains(d, "<tr><td>bin 5</td><td>6</td><td>60.00%</td><td>60.00%</td><td>6</td></tr>")) << d;
    EXPECT_TRUE(contains(d, "<tr><td>bin 9</td><td>4</td><td>40.00%</td><td>100.00%</td><td>4</td></tr>")) << d;
    EXPECT_TRUE(contains(d, "<polyline points=")) << d;
    // The histogram's count axis and marks.
    EXPECT_TRUE(contains(d, "class=\"y-tick\">0</text>")) << d;
    EXPECT_TRUE(contains(d, "class=\"mark\">p95 ")) << d;
    // The warning of the incomplete run, with its file and line.
    EXPECT_TRUE(contains(d, "<li>" + dir.file("lot.log") + ":201: run of unit 99 has no END line")) << d;
}

// A station's label beside its bars: at most 28 bytes, the tail kept, cut
// where a character starts.
std::string stationLabel(const std::string& name) {
    if (name.size() <= 28) return name;
    // One byte of the 28 goes to the "~", which leaves the last 27 of the name. A 30-byte name is
    // cut at byte 3. The loop then skips UTF-8 continuation bytes, so the label may come out
    // shorter than 28 bytes.
    size_t from = name.size() - 27;
    while (from < name.size() && (static_cast<unsigned char>(name[from]) & 0xc0) == 0x80) ++from;
    return "~" + name.substr(from);
}

// Two stations, one named in UTF-8: their yields as bars side by side, and
// every figure the page shows for them is the JSON's; a wrapped tick count
// is a warning, not a time; on a narrow screen the charts scale to fit.
TEST_F(YieldPageTest, Page_StationsSideBySideMatchTheJson) {
    // The literal is split because a hex escape takes in all the hex digits that follow, and the f
    // of the next part is one.
    const std::string utf8 = "Pr\xc3\xbc" "fplatz10";
    ASSERT_EQ(mkdir(dir.file("st2").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file(utf8).c_str(), 0700), 0);
    std::string a, b;
    for (unsigned u = 1; u <= 60; ++u) {
        // Every tenth unit fails and is then retested with a pass: 66 runs of 60 units, a
        // first-pass yield of 54/60 and a final yield of 60/60.
        a += run(u, u % 10 == 0 ? 5 : 1, 900 + u);
        if (u % 10 == 0) a += run(u, 1, 950);
        // Units 104, 108 and so on up to 160 fail, 15 of 60. With unit 200 added below, 46 of 61
        // pass, which is the 75.41% looked for in the chart.
        b += run(100 + u, u % 4 == 0 ? 7 : 1, 1200 + u);
    }
    b += run(200, 1, 4294967295u);  // a 32-bit tick count that wrapped
    writeFile(dir.file("st2/ZarSnsrTest.log"), a);
    writeFile(dir.file(utf8 + "/ZarSnsrTest.log"), "stray text\n" + b);
    std::string page = dir.file("page.html");
    ProcessResult y = runProcess({ZARN_YIELD_PATH, "--json", "--html=" + page, dir.file("st2"), dir.file(utf8)}, 60);
    ASSERT_EQ(y.exitCode, 0) << y.err;
    std::optional<Json> j = parseJson(y.out);
    ASSERT_TRUE(j.has_value()) << y.out;
    ASSERT_EQ(j->at("stations").size(), 2u);
    EXPECT_DOUBLE_EQ(j->at("testTime").at("max").get<double>(), 1.26) << "the wrapped time is no test time";
    std::string html = readFile(page);
    EXPECT_TRUE(contains(html, "id=\"stations-chart\"")) << html;
    EXPECT_TRUE(contains(html, "--by=dir")) << "the options that shaped the page";
    EXPECT_TRUE(contains(html, "<li>" + dir.file("st2/ZarSnsrTest.log") + "</li>")) << "the inputs";
    EXPECT_TRUE(contains(html, "<meta name=\"viewport\"")) << "a viewport";
    size_t histogram = html.find("id=\"histogram\"");
    ASSERT_NE(histogram, std::string::npos);
    // The search is confined to the histogram's own SVG, because the same number does appear
    // elsewhere on the page, in the warning checked next.
    EXPECT_FALSE(contains(html.substr(histogram, html.find("</svg>", histogram) - histogram), "4294967"))
        << "the wrapped time is left out of the histogram";
    EXPECT_TRUE(contains(html, "test time 4294967.295 s cannot be real")) << "and listed as a warning";

    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed; the page is not rendered";
    std::optional<Image> image = screenshot(page);
    if (!image) GTEST_SKIP() << chromium << " could not be started here";
    EXPECT_GT(pixelsNear(*image, 0x8e, 0x44, 0xad), 1000u) << "no first-pass yield bars";
    EXPECT_GT(pixelsNear(*image, 0x27, 0xae, 0x60), 1000u) << "no final yield bars";

    std::string d = dom(page);
    for (const Json& s : j->at("stations")) {
        auto pct = [](const Json& f) {
            char t[32];
            std::snprintf(t, sizeof t, "%.2f%%", f.get<double>() * 100.0);
            return std::string(t);
        };
        std::string row = "<tr><td>" + s.at("station").get<std::string>() + "</td><td>" +
                          std::to_string(s.at("runs").get<long>()) + "</td><td>" +
                          std::to_string(s.at("units").get<long>()) + "</td><td>" + pct(s.at("firstPassYield")) +
                          "</td><td>" + pct(s.at("finalYield")) + "</td><td>" +
                          std::to_string(s.at("retests").get<long>()) + "</td>";
        EXPECT_TRUE(contains(d, row)) << row << "\n" << d;
        // The table holds the station's full name, while the chart shows the shortened label, so
        // the two are looked up separately.
        EXPECT_TRUE(contains(d, "class=\"station\">" + stationLabel(s.at("station").get<std::string>()) + "</text>"))
            << d;
    }
    EXPECT_TRUE(contains(d, utf8)) << "the UTF-8 name as it was read";
    // The UTF-8 station first, the worse first-pass yield on top.
    EXPECT_LT(d.find("class=\"station\">" + stationLabel(dir.file(utf8))),
              d.find("class=\"station\">" + stationLabel(dir.file("st2"))));
    // Each yield printed beside its bar.
    EXPECT_TRUE(contains(d, ">75.41%</text>")) << d;
    EXPECT_TRUE(contains(d, "class=\"overall\"")) << "the lot's yields as lines";
    EXPECT_TRUE(contains(d, "<li>" + dir.file(utf8 + "/ZarSnsrTest.log") + ":1: line outside any run</li>")) << d;

    // At 400 px the stations chart scales down whole: its bars start left of
    // the middle and end short of the edge.
    std::optional<Image> narrow = screenshot(page, 400);
    ASSERT_TRUE(narrow.has_value());
    EXPECT_EQ(narrow->width, 400u);
    // A missing colour gives left = 400 here, so the first check also fails when no bar was drawn
    // at all.
    auto [left, right] = columnsNear(*narrow, 0x27, 0xae, 0x60);
    EXPECT_LT(left, 200u) << "the chart is not scaled";
    EXPECT_LT(right, 392u) << "the chart is cut off";
}

}  // namespace
