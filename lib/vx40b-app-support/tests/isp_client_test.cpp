// IspClient against the simulated ROM bootloader: the reports it writes, how
// it reads the answers, and what it makes of statuses, silence and errors.
#include "vx40b/isp_client.hpp"

#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "fake_hidapi.h"

namespace vx40b::isp {
namespace {

using namespace std::chrono_literals;

using fakehid::Answer;
using fakehid::Bytes;

// Short waits: nothing here should sleep for long when the device is absent.
constexpr IspTimings FAST{300ms, 5ms, 5000ms};

// Every test starts with a fresh bootloader and ends checking that the
// client used the HID library the way the real one expects.
class IspClientTest : public ::testing::Test {
 protected:
  // Tests that script the fake themselves, or never open a client, also start from the default
  // script, not from what the previous test left behind.
  void SetUp() override { fakehid::reset(); }
  void TearDown() override {
    for (const auto& m : fakehid::observed().misuse) ADD_FAILURE() << "HID misuse: " << m;
  }

  // Resets the fake before waiting, so what observed() reports starts with this client. Failure is
  // thrown because ASSERT macros work only in functions returning void; gtest turns the exception
  // into a failure of the running test.
  static IspClient open(fakehid::Script script = {}, IspTimings timings = FAST) {
    fakehid::reset(std::move(script));
    auto client = IspClient::wait_for_bootloader(timings);
    if (!client) throw std::runtime_error(client.error());
    return std::move(*client);
  }
};

// Repeatable bytes whose 256-byte blocks differ: i = 0, 1, 2 give 0, 131, 6, while i = 256 gives 1
// instead of 0 again. A chunk that is lost, repeated or swapped therefore shows up in a
// comparison. The sequence repeats after 65536 bytes.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + (i >> 8)) & 0xFF);
  return out;
}

Bytes report(std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); }

// Outcomes as text, so a failing check shows what happened.
const std::string OK = "ok";
std::string text(const IspResult<void>& r) { return r ? OK : r.error(); }
// Tag and parameters are printed in decimal, so a generic response (0xA0) reads "tag 160" and a
// property response (0xA7) "tag 167" in the expectations below.
std::string text(const IspResult<IspResponse>& r) {
  if (!r) return r.error();
  std::string out = "tag " + std::to_string(r->tag) + " params";
  for (auto p : r->params) out += " " + std::to_string(p);
  return out;
}

// ------------------------------------------------------------ pure helpers

TEST(IspPackets, CommandPacketsAreTagFlagsCountAndLittleEndianParameters) {
  // 0x18000 becomes 00 80 01 00 on the wire. The fourth packet byte is the number of parameters,
  // so this packet is 4 + 2 * 4 = 12 bytes long.
  const std::uint32_t erase[] = {0, 0x18000};
  EXPECT_EQ(build_command(tag::FlashEraseRegion, 0x00, erase),
            (Bytes{0x02, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x01, 0x00}));
  // All four bytes of 0x12345678 differ, so any mistake in byte order shows. 76080 is 0x12930,
  // hence 30 29 01 00.
  const std::uint32_t write[] = {0x12345678, 76080};
  EXPECT_EQ(build_command(tag::WriteMemory, FLAG_DATA_PHASE, write),
            (Bytes{0x04, 0x01, 0x00, 0x02, 0x78, 0x56, 0x34, 0x12, 0x30, 0x29, 0x01, 0x00}));
  const std::uint32_t property[] = {MaxPacketSize};
  EXPECT_EQ(build_command(tag::GetProperty, 0x00, property), (Bytes{0x07, 0x00, 0x00, 0x01, 0x0B, 0x00, 0x00, 0x00}));
}

TEST(IspPackets, ResponsesAreParsedOrRefusedWithTheirText) {
  struct Case {
    const char* name;
    Bytes bytes;    // the start of the 64-byte buffer (the rest is zero)
    std::size_t n;  // bytes read
    std::string expected;
  };
  const Case cases[] = {
      {"generic success", {0x03, 0x00, 0x0C, 0x00, 0xA0, 0x00, 0x00, 0x02, 0, 0, 0, 0, 0x02, 0, 0, 0}, 64,
       "tag 160 params 0 2"},
      {"nothing read", {0x03, 0x00, 0x0C, 0x00, 0xA0}, 0, "no response from ISP device (timeout)"},
      {"length field 0, whatever follows", {0x03, 0x00, 0x00, 0x00, 0xA0, 0x00, 0x00, 0x02, 1, 2, 3, 4}, 64,
       "ISP transaction aborted by device (data abort)"},
      {"6 bytes with length 10", {0x03, 0x00, 0x0A, 0x00, 0xA0, 0x00}, 6,
       "truncated ISP response (n=6, plen=10, raw=[03, 00, 0a, 00, a0, 00])"},
      // The length field is not read from bytes the read did not deliver.
      {"fewer bytes than the header", {0x03, 0x00, 0x08, 0x01}, 3, "truncated ISP response (n=3, raw=[03, 00, 08])"},
      {"two bytes, a zero length after them", {0x03, 0x00, 0x00, 0x00, 0xA0}, 2,
       "truncated ISP response (n=2, raw=[03, 00])"},
      {"raw list stops at 12 bytes", {0x03, 0x00, 0x02, 0x00, 0xA0, 0x00, 7, 8, 9, 10, 11, 12, 13, 14}, 64,
       "truncated ISP response (n=64, plen=2, raw=[03, 00, 02, 00, a0, 00, 07, 08, 09, 0a, 0b, 0c])"},
      {"count 3 with room for one", {0x03, 0x00, 0x08, 0x00, 0xA7, 0x00, 0x00, 0x03, 0x05, 0, 0, 0, 0xFF, 0xFF}, 64,
       "tag 167 params 5"},
      {"packet cut by the bytes read", {0x03, 0x00, 0x0C, 0x00, 0xA0, 0x00, 0x00, 0x02, 1, 0, 0, 0, 2, 0, 0, 0}, 12,
       "tag 160 params 1"},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, INPUT_BUFFER> buffer{};
    std::copy(c.bytes.begin(), c.bytes.end(), buffer.begin());
    EXPECT_EQ(text(parse_response(buffer, c.n)), c.expected) << c.name;
  }
}

TEST(IspPackets, ChunkSizeComesFromAUsableMaxPacketSizeOnly) {
  // The value is used as it stands for 16, 56 and 60. A missing value, one below 16 or one above
  // 60 falls back to 32 instead of being clamped, so 64 gives 32 and not 60.
  const std::pair<std::optional<std::uint32_t>, std::size_t> cases[] = {
      {std::nullopt, 32}, {16, 16}, {60, 60}, {56, 56}, {64, 32}, {12, 32}, {15, 32}, {61, 32}, {0, 32},
  };
  // A missing value is printed as 4294967295, which sets it apart from the row with 0.
  for (const auto& [value, chunk] : cases) EXPECT_EQ(chunk_size_for(value), chunk) << value.value_or(~0u);
}

TEST(IspPackets, EraseCoversTheWholeImageInWholeSectors) {
  // Lengths grow in steps of 0x8000 and never go below 0x18000, even for an empty image. An exact
  // multiple stays as it is, while one byte more adds a step: 0x18001 gives 0x20000.
  const std::pair<std::size_t, std::uint32_t> cases[] = {
      {0, 0x18000},       {76080, 0x18000},   {0x18000, 0x18000}, {0x18001, 0x20000},
      {0x20000, 0x20000}, {0x20001, 0x28000}, {0x3FFFF, 0x40000},
  };
  for (const auto& [size, length] : cases) EXPECT_EQ(erase_length_for(size), length) << size;
}

// ------------------------------------------------------------ opening

TEST_F(IspClientTest, OpensThePresentBootloaderAtOnceAndClosesItWhenDropped) {
  {
    auto client = open();
    // Both objects are destroyed at the closing brace. The single close counted below shows that
    // the moved-from client no longer owns the handle.
    auto moved = std::move(client);  // one handle, closed once
    EXPECT_EQ(fakehid::observed().open_attempts, 1);
    EXPECT_EQ(fakehid::observed().closes, 0);
  }
  // Taken after the inner block, because the close happens in the client's destructor.
  const auto seen = fakehid::observed();
  EXPECT_EQ(seen.opens, 1);
  EXPECT_EQ(seen.closes, 1);
  EXPECT_EQ(seen.enumerations, seen.freed_enumerations);
}

TEST_F(IspClientTest, KeepsTryingUntilTheBootloaderAppears) {
  fakehid::Script script;
  script.failed_opens = 3;
  // Three failures and one success make four attempts. The 2 s limit is generous, so a slow
  // machine does not run out of time before the fourth.
  auto client = open(script, {2s, 1ms, 5000ms});
  const auto seen = fakehid::observed();
  EXPECT_EQ(seen.open_attempts, 4);
  EXPECT_EQ(seen.opens, 1);
}

TEST_F(IspClientTest, GivesUpWithTheLastOpenFailureWhenNoBootloaderComes) {
  fakehid::Script script;
  script.present = false;
  fakehid::reset(script);
  // The wait has to end by itself here, so it is kept to 40 ms with short pauses between attempts.
  auto client = IspClient::wait_for_bootloader({40ms, 5ms, 5000ms});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(),
            std::string("timed out waiting for the ISP bootloader (1fc9:0021): cannot open ISP device: ") +
                fakehid::NO_DEVICE_TEXT);
  // How many attempts fit into the wait depends on scheduling, so the check asks for more than one
  // and not for an exact number.
  EXPECT_GT(fakehid::observed().open_attempts, 1);
  EXPECT_EQ(fakehid::observed().opens, 0);
}

TEST_F(IspClientTest, CountsTheBoardsInUpdateModeAndRefusesToChooseAmongSeveral) {
  struct Case {
    const char* name;
    bool ours;
    int others;
    std::size_t count;
  };
  // The expected count is the scripted board, if present, plus the others.
  const Case cases[] = {{"none", false, 0, 0}, {"one", true, 0, 1}, {"two", true, 1, 2}, {"three", true, 2, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakehid::Script script;
    script.present = c.ours;
    script.others = c.others;
    fakehid::reset(script);
    auto count = count_bootloaders();
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, c.count);
    // Opening with no board or with one is covered by the tests above; the rest of the loop is
    // about refusing to choose.
    if (c.count < 2) continue;
    // Either board could be the one hid_open takes: neither is touched.
    auto client = IspClient::wait_for_bootloader({2s, 1ms, 5000ms});
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), "more than one device is in update mode (" + std::to_string(c.count) +
                                  " found): unplug all but the one to update, then try again");
    const auto seen = fakehid::observed();
    // The refusal has to come from enumeration alone. An open attempt or a report would already
    // have reached a board the user may not have meant.
    EXPECT_EQ(seen.open_attempts, 0);
    EXPECT_TRUE(seen.reports.empty());
    // The enumeration list must be released on the refusing path too, not just when a device gets
    // opened.
    EXPECT_EQ(seen.enumerations, seen.freed_enumerations);
  }
}

// ------------------------------------------------------------ get-property

TEST_F(IspClientTest, GetPropertyGivesAValueOnlyForAGoodAnswer) {
  struct Case {
    const char* name;
    fakehid::Script script;
    std::optional<std::uint32_t> value;
  };
  // Starts from a default script and applies one change, so each row below states just what
  // differs from a healthy bootloader.
  auto with = [](auto change) {
    fakehid::Script s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"56", with([](auto& s) { s.max_packet_size = 56; }), 56},
      {"64 (the caller's rule drops it)", with([](auto& s) { s.max_packet_size = 64; }), 64},
      {"status 0 without a value", with([](auto& s) { s.max_packet_size = std::nullopt; }), std::nullopt},
      {"status 5", with([](auto& s) { s.answers[tag::GetProperty] = Answer::with_status(5); }), std::nullopt},
      {"generic response tag",
       with([](auto& s) {
         // This answer carries status 0 and the value 56 and differs from a good one in its tag,
         // 0xA0 instead of 0xA7. It shows that the tag is checked before the value is believed.
         s.answers[tag::GetProperty] =
             Answer::raw_report({0x03, 0x00, 0x0C, 0x00, 0xA0, 0x00, 0x00, 0x02, 0, 0, 0, 0, 56, 0, 0, 0});
       }),
       std::nullopt},
      {"no answer", with([](auto& s) { s.answers[tag::GetProperty] = Answer::silent(); }), std::nullopt},
      {"read error", with([](auto& s) { s.answers[tag::GetProperty] = Answer::read_error(); }), std::nullopt},
      {"write error", with([](auto& s) { s.failed_write_at = 0; }), std::nullopt},
  };
  for (const auto& c : cases) {
    auto client = open(c.script);
    EXPECT_EQ(client.get_property(MaxPacketSize), c.value) << c.name;
    // The fake records a report even when its write fails, so the "write error" row has a first
    // report as well. The assertion also protects the indexing below.
    ASSERT_FALSE(fakehid::observed().reports.empty()) << c.name;
    EXPECT_EQ(fakehid::observed().reports[0], report({0x01, 0x00, 0x08, 0x00, 0x07, 0x00, 0x00, 0x01, 0x0B, 0, 0, 0}))
        << c.name;
  }
}

// ------------------------------------------------------------ erase and its failures

TEST_F(IspClientTest, EraseWritesOneCommandReportAndChecksTheAnswer) {
  auto client = open();
  ASSERT_EQ(text(client.flash_erase_region(0, 0x18000)), OK);
  const auto seen = fakehid::observed();
  ASSERT_EQ(seen.reports.size(), 1u);
  // Report id 1, a zero byte and the packet length 0x0C, then the 12-byte packet: 16 bytes in all.
  // The "15 of 16" text in the next test counts the same report.
  EXPECT_EQ(seen.reports[0],
            report({0x01, 0x00, 0x0C, 0x00, 0x02, 0x00, 0x00, 0x02, 0, 0, 0, 0, 0x00, 0x80, 0x01, 0x00}));
  EXPECT_EQ(seen.erases, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0x18000}}));
  // One command leads to one read, which waits for the third value of FAST.
  EXPECT_EQ(seen.read_timeouts, std::vector<int>{5000});
}

TEST_F(IspClientTest, GenericAnswersThatAreNotSuccessBecomeTheirTexts) {
  struct Case {
    const char* name;
    fakehid::Script script;
    std::string text;
  };
  auto answering = [](Answer a) {
    fakehid::Script s;
    s.answers[tag::FlashEraseRegion] = std::move(a);
    return s;
  };
  // Write positions count from 0 since the last reset, so 0 hits the erase command itself.
  fakehid::Script failed_write, short_write;
  failed_write.failed_write_at = 0;
  short_write.short_write_at = 0;
  // The rows cover three stages: the write, the read and the content of the answer. A response
  // with the right tag but no parameters has no status to judge, so it must count as an error and
  // not as success.
  const Case cases[] = {
      {"status", answering(Answer::with_status(10200)), "flash-erase-region failed, status 10200"},
      {"no answer", answering(Answer::silent()), "no response from ISP device (timeout)"},
      {"read error", answering(Answer::read_error()), std::string("HID read failed: ") + fakehid::READ_TEXT},
      {"property tag",
       answering(Answer::raw_report({0x03, 0x00, 0x0C, 0x00, 0xA7, 0x00, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0})),
       "unexpected response tag 0xa7 to flash-erase-region"},
      {"no parameters", answering(Answer::raw_report({0x03, 0x00, 0x04, 0x00, 0xA0, 0x00, 0x00, 0x00})),
       "short response to flash-erase-region"},
      {"data abort", answering(Answer::raw_report({0x03, 0x00, 0x00, 0x00, 0xA0, 0x00, 0x00, 0x02})),
       "ISP transaction aborted by device (data abort)"},
      {"write fails", failed_write, std::string("HID write failed: ") + fakehid::WRITE_TEXT},
      {"write comes out short", short_write, "HID write failed: only 15 of 16 report bytes were written"},
  };
  for (const auto& c : cases) {
    auto client = open(c.script);
    EXPECT_EQ(text(client.flash_erase_region(0, 0x18000)), c.text) << c.name;
  }
}

// ------------------------------------------------------------ write-memory

TEST_F(IspClientTest, WriteMemorySendsTheImageInChunksWithProgressAfterEach) {
  struct Case {
    std::size_t chunk;
    std::size_t reports;
    std::size_t last;
  };
  // For chunks of 56, 1358 full ones carry 76048 bytes and the remaining 32 go into report 1359. A
  // last of 0 means the image divides evenly and the final chunk is full, as with 60 * 1268 =
  // 76080.
  const Case cases[] = {{56, 1359, 32}, {32, 2378, 16}, {60, 1268, 0}, {16, 4755, 0}};
  const Bytes image = pattern(76080);
  for (const auto& c : cases) {
    auto client = open();
    // The simulated flash accepts data only where it was erased, so the erase must come first. It
    // is also why the write command is found at reports[1] and not at reports[0].
    ASSERT_EQ(text(client.flash_erase_region(0, erase_length_for(image.size()))), OK);
    std::vector<std::size_t> progress;
    ASSERT_EQ(text(client.write_memory(0, image, c.chunk, [&](std::size_t sent) { progress.push_back(sent); })),
              OK)
        << c.chunk;

    const auto seen = fakehid::observed();
    EXPECT_EQ(seen.data_reports, c.reports) << c.chunk;
    ASSERT_EQ(progress.size(), c.reports) << c.chunk;
    EXPECT_EQ(progress.back(), image.size());
    // Progress is the running total of bytes sent, not the size of a chunk. The last entry is left
    // out because a short final chunk breaks the multiple; it is compared with the image size
    // above.
    for (std::size_t i = 0; i + 1 < progress.size(); ++i) ASSERT_EQ(progress[i], (i + 1) * c.chunk) << c.chunk;
    // The command, then data reports of report id 2 carrying their length.
    EXPECT_EQ(seen.reports[1],
              report({0x01, 0x00, 0x0C, 0x00, 0x04, 0x01, 0x00, 0x02, 0, 0, 0, 0, 0x30, 0x29, 0x01, 0x00}));
    const Bytes& last = seen.reports.back();
    const std::size_t last_len = c.last ? c.last : c.chunk;
    // A data report is its 4-byte header plus the bytes it carries; a short final chunk is not
    // padded to full size.
    EXPECT_EQ(last.size(), 4 + last_len);
    EXPECT_EQ(Bytes(last.begin(), last.begin() + 4), report({0x02, 0x00, static_cast<std::uint8_t>(last_len), 0}));
    EXPECT_EQ(seen.received, image);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), seen.flash.begin())) << c.chunk;
  }
}

TEST_F(IspClientTest, WriteMemoryStopsAtTheFirstFailure) {
  const Bytes image = pattern(5000);
  struct Case {
    const char* name;
    fakehid::Script script;
    std::string text;
    std::size_t reports_written;  // command included
    std::size_t progress_calls;
  };
  auto with = [](auto change) {
    fakehid::Script s;
    change(s);
    return s;
  };
  // 5000 bytes in chunks of 56 make 90 data reports. The command is write 0, so write 1 + 40 is
  // the 41st data report: it is recorded, but progress was called for the 40 before it. The device
  // judges the data after the last report, so a refusal there still follows 90 progress calls.
  const Case cases[] = {
      {"command refused", with([](auto& s) { s.answers[tag::WriteMemory] = Answer::with_status(10200); }),
       "write-memory command failed, status 10200", 1, 0},
      {"command unanswered", with([](auto& s) { s.answers[tag::WriteMemory] = Answer::silent(); }),
       "no response from ISP device (timeout)", 1, 0},
      {"data refused at the end", with([](auto& s) { s.data_phase = Answer::with_status(10105); }),
       "write-memory data failed, status 10105", 1 + 90, 90},
      {"data report cut short", with([](auto& s) { s.short_write_at = 1 + 40; }),
       "HID write failed: only 59 of 60 report bytes were written", 1 + 41, 40},
      {"data report fails", with([](auto& s) { s.failed_write_at = 1 + 7; }),
       std::string("HID write failed: ") + fakehid::WRITE_TEXT, 1 + 8, 7},
  };
  for (const auto& c : cases) {
    auto client = open(c.script);
    std::size_t calls = 0;
    EXPECT_EQ(text(client.write_memory(0, image, 56, [&](std::size_t) { ++calls; })),
              c.text)
        << c.name;
    EXPECT_EQ(fakehid::observed().reports.size(), c.reports_written) << c.name;
    EXPECT_EQ(calls, c.progress_calls) << c.name;
  }
}

TEST_F(IspClientTest, AnImageLongerThanTheUsualRegionNeedsTheLongerErase) {
  // 98404 bytes, 100 more than 0x18000, so erase_length_for gives 0x20000.
  const Bytes image = pattern(0x18000 + 100);
  for (const bool longer : {false, true}) {
    auto client = open();
    const std::uint32_t length = longer ? erase_length_for(image.size()) : FIRMWARE_ERASE_LENGTH;
    ASSERT_EQ(text(client.flash_erase_region(0, length)), OK);
    // An empty progress callback is allowed.
    const auto written = text(client.write_memory(0, image, 56, nullptr));
    if (longer) {
      EXPECT_EQ(written, OK);
    } else {
      // The command is accepted although the image is too long for the erased region; the refusal
      // arrives in the status after the data.
      EXPECT_EQ(written, "write-memory data failed, status 105");
    }
  }
}

TEST_F(IspClientTest, WriteMemoryRefusesChunksThatDoNotFitAReport) {
  // The two values lie just outside the usable range: a chunk of 0 would never advance through the
  // image, and 61 is one more than the largest chunk sent above.
  for (const std::size_t chunk : {std::size_t{0}, std::size_t{61}}) {
    auto client = open();
    EXPECT_FALSE(client.write_memory(0, pattern(100), chunk, nullptr)) << chunk;
    // The size is checked before the command goes out, so the device is not left waiting for data.
    EXPECT_TRUE(fakehid::observed().reports.empty()) << chunk;
  }
}

// ------------------------------------------------------------ reset

TEST_F(IspClientTest, ResetSucceedsWhateverTheAnswer) {
  // A restarting device may answer badly or not at all, so the outcome depends on the write alone.
  // The last answer, with length 0, is one that an erase would report as a data abort.
  const Answer answers[] = {Answer::ok(), Answer::with_status(7), Answer::silent(), Answer::read_error(),
                            Answer::raw_report({0x03, 0x00, 0x00, 0x00})};
  for (const auto& a : answers) {
    fakehid::Script script;
    script.answers[tag::Reset] = a;
    int restarts = 0;
    script.on_reset = [&] { ++restarts; };
    auto client = open(script);
    EXPECT_EQ(text(client.reset()), OK);
    const auto seen = fakehid::observed();
    ASSERT_EQ(seen.reports.size(), 1u);
    // Here 0x0B is the command tag; in the get-property report the same number appears as a
    // parameter. Without parameters the packet is 4 bytes and the report 8.
    EXPECT_EQ(seen.reports[0], report({0x01, 0x00, 0x04, 0x00, 0x0B, 0x00, 0x00, 0x00}));
    EXPECT_EQ(restarts, 1);
  }
}

TEST_F(IspClientTest, ResetFailsWhenItsPacketCannotBeWritten) {
  const struct {
    const char* name;
    bool cut;
    std::string text;
  } cases[] = {
      {"fails", false, std::string("HID write failed: ") + fakehid::WRITE_TEXT},
      {"cut short", true, "HID write failed: only 7 of 8 report bytes were written"},
  };
  for (const auto& c : cases) {
    fakehid::Script script;
    (c.cut ? script.short_write_at : script.failed_write_at) = 0;
    auto client = open(script);
    EXPECT_EQ(text(client.reset()), c.text) << c.name;
    // A packet that was cut short must not count as a reset on the device side either.
    EXPECT_EQ(fakehid::observed().resets, 0) << c.name;
  }
}

TEST_F(IspClientTest, ReadsWaitAsLongAsTheTimingsSay) {
  // 1234 ms differs from the value in FAST, so a timeout fixed in the client would be noticed.
  auto client = open({}, {300ms, 5ms, 1234ms});
  ASSERT_EQ(text(client.flash_erase_region(0, 0x18000)), OK);
  // The value does not matter here; the call is made for the read it causes, the second entry in
  // the list below.
  client.get_property(MaxPacketSize);
  EXPECT_EQ(fakehid::observed().read_timeouts, (std::vector<int>{1234, 1234}));
}

}  // namespace
}  // namespace vx40b::isp
