// Mail opened like a folder: every part of every message of an mbox or a
// single message scanned as a file, decoded from its transfer encoding,
// forwarded messages opened in turn, and mail that fights back (cut short,
// thousands of parts, messages inside messages) ending in a record that
// says why, soon.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/json_records.h"
#include "support/member_parity.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

// Builds the mail from the carriers the test wrote, with Python's own
// mail modules: nothing here is made by the code under test.
constexpr const char* MAKE_MAIL = R"PY(
import binascii, mailbox
from email.message import EmailMessage, Message
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.mime.message import MIMEMessage

def carrier(name):
    with open(name, 'rb') as f:
        return f.read()

def message(subject, message_id=None):
    m = EmailMessage()
    m['From'] = 'analyst@example.org'
    m['To'] = 'case@example.org'
    m['Subject'] = subject
    if message_id:
        m['Message-ID'] = message_id
    return m

def picture(m, name, filename, cte='base64'):
    m.add_attachment(carrier(name), maintype='image', subtype='bmp', filename=filename, cte=cte)

box = mailbox.mbox('mail.mbox')
first = message('holiday', '<first@example.org>')
first.set_content('caf\u00e9 = 100%', cte='quoted-printable')
picture(first, 'a.bmp', 'holiday.bmp')
box.add(first)

uu = Message()
uu['From'] = 'analyst@example.org'
uu['Subject'] = 'uuencoded'
uu['Content-Type'] = 'application/octet-stream; name="uu.bmp"'
uu['Content-Transfer-Encoding'] = 'x-uuencode'
data = carrier('b.bmp')
uu.set_payload('begin 644 uu.bmp\n' +
               ''.join(binascii.b2a_uu(data[i:i + 45]).decode() for i in range(0, len(data), 45)) +
               '`\nend\n')
box.add(uu)

inner = message('inner', '<inner@example.org>')
inner.set_content('the picture')
picture(inner, 'c.bmp', 'inner.bmp')
forward = message('Fwd: inner')
forward.set_content('see below')
forward.add_attachment(inner)
box.add(forward)

twins = message('twins')
twins.set_content('two of them')
picture(twins, 'd.bmp', 'photo.bmp')
picture(twins, 'e.bmp', 'photo.bmp', cte='quoted-printable')
box.add(twins)
box.close()

single = message('single')
single.set_content('one')
picture(single, 'f.bmp', 'holiday.bmp')
with open('one.eml', 'wb') as f:
    f.write(single.as_bytes())

# Mail that fights back.
with open('mail.mbox', 'rb') as f:
    whole = f.read()
with open('cut.mbox', 'wb') as f:
    f.write(whole[:whole.index(b'filename="holiday.bmp"') + 300])

many = MIMEMultipart()
many['From'] = 'analyst@example.org'
many['Subject'] = 'many'
for i in range(3000):
    many.attach(MIMEText('part %d' % i))
with open('many.eml', 'wb') as f:
    f.write(many.as_bytes())

deep = message('level 0')
deep.set_content('deepest')
for level in range(1, 20):
    outer = MIMEMultipart()
    outer['From'] = 'analyst@example.org'
    outer['Subject'] = 'level %d' % level
    outer.attach(MIMEMessage(deep))
    deep = outer
with open('deep.eml', 'wb') as f:
    f.write(deep.as_bytes())

text = 'From: a@example.org\nTo: b@example.org\nMIME-Version: 1.0\n'
text += 'Content-Type: multipart/mixed; boundary="b0"\n\n'
for i in range(1, 5000):
    text += '--b%d\nContent-Type: multipart/mixed; boundary="b%d"\n\n' % (i - 1, i)
text += '--b4999\nContent-Type: text/plain\n\nleaf\n'
for i in reversed(range(5000)):
    text += '--b%d--\n' % i
with open('nested.eml', 'w') as f:
    f.write(text)

with open('garbage.mbox', 'wb') as f:
    f.write(b'From nobody\n' + bytes(range(256)) * 40)
)PY";

class ScanMail : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::detector_is_windows_build()) {
      GTEST_SKIP() << "the Windows build opens no containers";
    }
    const std::map<std::string, std::pair<test::BmpLayout, std::string>> carriers = {
        {"a.bmp", {{.width = 64, .height = 8}, "in base64"}},
        {"b.bmp", {{.width = 48, .height = 4}, "uuencoded"}},
        {"c.bmp", {{.width = 40, .height = 6}, "forwarded"}},
        {"d.bmp", {{.width = 32, .height = 5}, "first twin"}},
        {"e.bmp", {{.width = 36, .height = 3}, "second twin, quoted-printable"}},
        {"f.bmp", {{.width = 30, .height = 4}, "a single message"}}};
    for (const auto& [name, made] : carriers) {
      dir_.write(name, test::make_carrier(made.first, made.second));
    }
    dir_.write("make.py", MAKE_MAIL);
    const test::ToolRun made = test::run_shell("cd \"$2\" && python3 make.py", {dir_.path});
    ASSERT_EQ(made.status, 0) << made.err;
  }

  // The scanner on `args` (files of the scratch folder by name), bounded in
  // time, and how long it took.
  test::ToolRun scan(const std::vector<std::string>& args, double* seconds = nullptr) const {
    std::vector<std::string> given = {dir_.path.string()};
    given.insert(given.end(), args.begin(), args.end());
    const auto start = std::chrono::steady_clock::now();
    test::ToolRun run =
        test::run_scanner_shell("cd \"$3\" && timeout 60 \"$2\" --format jsonl \"${@:4}\"", given);
    if (seconds != nullptr) {
      *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return run;
  }

  static std::map<std::string, nlohmann::json> by_path(const std::string& out) {
    std::map<std::string, nlohmann::json> records;
    for (const nlohmann::json& record : test::json_records(out)) {
      records[record["path"].get<std::string>()] = record;
    }
    return records;
  }

  test::ScratchDir dir_;
};

// Each carrier is found at the path of its message and its name, with the
// numbers the detector gives for the carrier's own bytes, whatever the
// transfer encoding.
TEST_F(ScanMail, EveryCarrierIsFoundWhereTheMailHoldsIt) {
  const test::ToolRun run = scan({"--summary", "mail.mbox", "one.eml"});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::map<std::string, std::string> expected = {
      {"mail.mbox/message 1/holiday.bmp", "a.bmp"},      {"mail.mbox/message 2/uu.bmp", "b.bmp"},
      {"mail.mbox/message 3/part 2/inner.bmp", "c.bmp"}, {"mail.mbox/message 4/photo.bmp", "d.bmp"},
      {"mail.mbox/message 4/photo.bmp%003", "e.bmp"},    {"one.eml/holiday.bmp", "f.bmp"}};
  std::map<std::string, std::string> found;
  for (const auto& [path, record] : by_path(run.out)) {
    EXPECT_NE(record["verdict"], "error") << path << ": " << record["error"];
    if (record["verdict"] == "hidden") {
      found[path] = expected.contains(path) ? expected.at(path) : "?";
      if (expected.contains(path)) {
        test::expect_detector_agrees(record, dir_.path_of(expected.at(path)));
      }
    }
  }
  EXPECT_EQ(found, expected);
  // The two mail files are the containers; their parts the members: two
  // in the first message (text, picture), one, three (text, and the
  // forwarded message's text and picture), three, and two in one.eml.
  EXPECT_NE(run.err.find("containers: 2 opened, 11 members scanned"), std::string::npos) << run.err;
}

// What a member's layers say: the message it is in (number, subject,
// Message-ID), then the part (its name as stored, place, encoding and the
// bytes it is stored in); a single message has no message layer.
TEST_F(ScanMail, LayersSayTheMessageAndThePart) {
  const test::ToolRun run = scan({"mail.mbox", "one.eml"});
  const auto records = by_path(run.out);
  ASSERT_TRUE(records.contains("mail.mbox/message 1/holiday.bmp")) << run.out;
  const nlohmann::json& holiday = records.at("mail.mbox/message 1/holiday.bmp");
  EXPECT_EQ(holiday["message"], 1);
  EXPECT_EQ(holiday["subject"], "holiday");
  EXPECT_EQ(holiday["message_id"], "first@example.org");
  EXPECT_EQ(holiday["container"], "mail");
  EXPECT_EQ(holiday["member"], "holiday.bmp");
  EXPECT_EQ(holiday["member_place"], 2);
  EXPECT_EQ(holiday["method"], "base64");
  // Base64 stores three bytes in four, and line ends.
  EXPECT_GT(holiday["stored_size"].get<std::uint64_t>(),
            holiday["size"].get<std::uint64_t>() * 4 / 3);

  const struct {
    const char* path;
    const char* name;
    const char* method;
    std::uint64_t place;
  } parts[] = {{"mail.mbox/message 2/uu.bmp", "uu.bmp", "x-uuencode", 1},
               {"mail.mbox/message 4/photo.bmp", "photo.bmp", "base64", 2},
               {"mail.mbox/message 4/photo.bmp%003", "photo.bmp", "quoted-printable", 3},
               {"one.eml/holiday.bmp", "holiday.bmp", "base64", 2}};
  for (const auto& part : parts) {
    SCOPED_TRACE(part.path);
    ASSERT_TRUE(records.contains(part.path));
    EXPECT_EQ(records.at(part.path)["member"], part.name);
    EXPECT_EQ(records.at(part.path)["method"], part.method);
    EXPECT_EQ(records.at(part.path)["member_place"], part.place);
  }
  EXPECT_FALSE(records.at("one.eml/holiday.bmp").contains("message"));
  EXPECT_FALSE(records.at("one.eml/holiday.bmp").contains("subject"));

  // The forwarded message: the outer message, the part that holds it, the
  // inner message, the picture.
  ASSERT_TRUE(records.contains("mail.mbox/message 3/part 2/inner.bmp"));
  const nlohmann::json& inner = records.at("mail.mbox/message 3/part 2/inner.bmp");
  ASSERT_TRUE(inner.contains("layers")) << inner;
  std::vector<std::string> kinds;
  for (const nlohmann::json& layer : inner["layers"]) {
    kinds.push_back(layer["kind"]);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"message", "member", "message", "member"}));
  EXPECT_EQ(inner["layers"][0]["message"], 3);
  EXPECT_EQ(inner["layers"][0]["subject"], "Fwd: inner");
  EXPECT_EQ(inner["layers"][1]["member_place"], 2);
  EXPECT_EQ(inner["layers"][2]["subject"], "inner");
  EXPECT_EQ(inner["layers"][2]["message_id"], "inner@example.org");
  EXPECT_EQ(inner["subject"], "inner");  // the innermost says it
  EXPECT_EQ(inner["member"], "inner.bmp");
}

// A text part is decoded as any other: its quoted-printable bytes are not
// what is scanned. "café = 100%" and its line end are 13 bytes in UTF-8.
TEST_F(ScanMail, TextPartsAreDecoded) {
  const test::ToolRun run = scan({"--all", "mail.mbox"});
  const auto records = by_path(run.out);
  ASSERT_TRUE(records.contains("mail.mbox/message 1/part 1")) << run.out;
  const nlohmann::json& text = records.at("mail.mbox/message 1/part 1");
  EXPECT_EQ(text["size"], 13);
  EXPECT_EQ(text["method"], "quoted-printable");
  EXPECT_TRUE(text["member"].is_null());
  EXPECT_EQ(text["verdict"], "not-bmp");
  // Under --all the forwarded message's own text is a member too.
  EXPECT_TRUE(records.contains("mail.mbox/message 3/part 2/part 1"));
}

// Mail is known by its bytes, not its name; a picture never is mail.
TEST_F(ScanMail, MailIsKnownByItsFirstBytes) {
  const struct {
    const char* name;
    std::string bytes;
    bool opened;
  } cases[] = {
      {"notes.txt", "Subject: hi\r\nX-Thing: 1\r\nFrom: a@example.org\r\n\r\nbody\r\n", true},
      {"folded.dat", "received: from x\n  by y\ndelivered-to: z\n\nbody\n", true},
      {"box", "From someone Mon Jan  1 00:00:00 2024\nSubject: x\n\nbody\n", true},
      {"one.eml", "Subject: hi\n\nFrom: a\nTo: b\n", false},   // the second after the headers
      {"letter.eml", "Dear Sir,\nFrom: a\nTo: b\n\n", false},  // the first line is no field
      {"lone.eml", "Subject: only one known\nX-Other: 2\n\n", false},
      // Fields after "BM": a picture's first bytes, whatever follows.
      {"picture.eml", "BMP-Name: x\nFrom: a@example.org\nTo: b@example.org\n\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    dir.write(c.name, c.bytes);
    const test::ToolRun run = test::run_scanner_shell(
        "timeout 60 \"$2\" --summary --format jsonl \"$3\"", {dir.path_of(c.name)});
    EXPECT_EQ(run.err.find("containers: 1 opened") != std::string::npos, c.opened) << run.err;
  }
}

// Hostile mail: each run ends soon, with a record at the place that says
// which limit was reached or what damage was met, and exit status 2.
TEST_F(ScanMail, HostileMailEndsInARecordSayingWhy) {
  const struct {
    std::vector<std::string> args;
    std::string path;
    std::string error;
    std::size_t members;  // member records before it
  } cases[] = {
      {{"cut.mbox"}, "cut.mbox/message 1", "damaged: the message is cut short", 2},
      {{"--max-members", "10", "many.eml"},
       "many.eml",
       "limit reached: more than 10 members (--max-members)",
       10},
      {{"--max-depth", "3", "deep.eml"},
       "deep.eml/part 1/part 1/part 1",
       "not opened: containers nested deeper than 3 (--max-depth)",
       0},
      {{"nested.eml"}, "nested.eml", "damaged: parts nested deeper than the mail library reads", 0},
      {{"--max-expanded", "1000", "mail.mbox"},
       "mail.mbox/message 1/holiday.bmp",
       "limit reached: more than 1000 bytes decoded from the file that holds it (--max-expanded)",
       1},
      {{"garbage.mbox"}, "garbage.mbox", "not opened: no message the mail library reads", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> args = {"--all"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    double seconds = 0;
    const test::ToolRun run = scan(args, &seconds);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_LT(seconds, 30);
    const std::vector<nlohmann::json> records = test::json_records(run.out);
    ASSERT_GE(records.size(), 2U) << run.out;
    const nlohmann::json& last = records.back();
    EXPECT_EQ(last["path"], c.path);
    EXPECT_EQ(last["verdict"], "error");
    EXPECT_EQ(last.value("error", std::string()).substr(0, c.error.size()), c.error) << last;
    // The container's record first, then the members scanned before it.
    EXPECT_EQ(records.size(), c.members + 2) << run.out;
  }
}

// A stop is looked at between the parts of a long mailbox: the scan ends
// soon after it, interrupted, and far from the end.
TEST(ScanMailStop, AStopEndsALongMailboxSoon) {
  if (test::detector_is_windows_build()) {
    GTEST_SKIP() << "the Windows build opens no containers";
  }
  const test::ScratchDir dir;
  const test::ToolRun made = test::run_shell(R"SH(python3 - "$2/long.mbox" <<'PY'
import sys
parts = ''.join('--zz\nContent-Type: text/plain\n\npart %d\n' % i for i in range(20))
message = ('From x Mon Jan  1 00:00:00 2024\nFrom: a@example.org\nSubject: m\n'
           'MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary="zz"\n\n' + parts + '--zz--\n\n')
with open(sys.argv[1], 'w') as f:
    f.write(message * 20000)
PY)SH",
                                             {dir.path.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const test::ToolRun run = test::run_scanner_shell(
      R"sh(box=$(readlink -f "$3/long.mbox")
         timeout 60 "$2" --summary -q "$box" > /dev/null 2> "$3/summary" &
         scan=$!
         scanner=""
         while kill -0 $scan 2>/dev/null && [ -z "$scanner" ]; do
           for pid in $(pgrep -P $scan); do
             for fd in /proc/$pid/fd/*; do
               [ "$(readlink "$fd" 2>/dev/null)" = "$box" ] && scanner=$pid && break 2
             done
           done
         done
         sleep 0.3
         start=$(date +%s%N)
         kill -INT $scanner
         wait $scan
         status=$?
         echo "$status $(( ($(date +%s%N) - start) / 1000000 ))")sh",
      {dir.path.string()});
  int status = -1;
  int milliseconds = -1;
  ASSERT_EQ(std::sscanf(run.out.c_str(), "%d %d", &status, &milliseconds), 2) << run.out << run.err;
  const std::string summary = test::read_file(dir.path_of("summary"));
  EXPECT_EQ(status, 130) << summary;
  EXPECT_LT(milliseconds, 1000);
  EXPECT_NE(summary.find("vauldry-scan: interrupted"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("400000 members scanned"), std::string::npos) << summary;
}

}  // namespace
}  // namespace vauldry
