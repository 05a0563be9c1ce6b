// Lines of the session's stream-json log, as the /thoughts stream reads
// them. stripANSI leaves no carriage return or escape byte; a record that
// formatThoughtEvent makes from a line is one compact JSON object with its
// keys in ascending order, written as the system writes JSON (valid UTF-8,
// <, > and & escaped), of a known kind, and carries the line's content
// unchanged in value. Followed as a log file, the input streams one event
// per complete line that yields a record, and nothing for a last line still
// missing its newline.
#include "agent/thoughts.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "fuzz.h"

namespace {

using brask::fuzz::asText;
namespace agent = brask::agent;
namespace json = brask::json;
namespace text = brask::text;

void checkRecord(std::string_view line, const std::string& record) {
  FUZZ_CHECK(text::toValidUTF8(record) == record, record);
  FUZZ_CHECK(record.find_first_of("<>&\n") == std::string::npos, record);
  auto r = json::parse(record);
  FUZZ_CHECK(r && r->is_object(), record);
  FUZZ_CHECK(brask::fuzz::keysAscending(record), record);
  const std::string kind = (*r)["kind"].get<std::string>();
  const nlohmann::json in = *json::parse(line);
  const nlohmann::json null;
  if (kind == "assistant" || kind == "user") {
    const nlohmann::json& content = in["message"].contains("content") ? in["message"]["content"] : null;
    FUZZ_CHECK((*r)["content"] == content, record);
  } else if (kind == "tool_result") {
    FUZZ_CHECK((*r)["content"] == (in.contains("content") ? in["content"] : null), record);
  } else {
    FUZZ_CHECK(kind == "init" || kind == "result", record);
  }
}

// Collects what the stream writes and ends it at its first wait, once the
// log has been read through.
class OnePass final : public brask::http::StreamWriter {
 public:
  bool write(std::string_view data) override {
    written.append(data);
    return true;
  }
  bool flush() override { return true; }
  bool stopping() const override { return false; }
  bool waitStop(std::chrono::milliseconds) override { return true; }
  std::string written;
};

std::string logPath() { return brask::fuzz::scratchDir() + "/claude-fuzz.log"; }

void checkStream(std::string_view log) {
  std::string want = ": connected\n\n";
  for (std::string_view rest = log; rest.find('\n') != std::string_view::npos;) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(line.size() + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string clean = agent::stripANSI(line);
    if (clean.empty() || clean.front() != '{') continue;
    if (auto record = agent::formatThoughtEvent(clean)) want += "data: " + *record + "\n\n";
  }
  FUZZ_CHECK(brask::fs::writeFile(logPath(), log, 0600).has_value());
  OnePass w;
  agent::tailThoughts(w, logPath());
  FUZZ_CHECK(w.written == want, w.written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = asText(data, size);

  const std::string clean = agent::stripANSI(in);
  FUZZ_CHECK(clean.size() <= in.size());
  FUZZ_CHECK(clean.find_first_of("\r\x1b") == std::string::npos, clean);

  for (std::string_view line : {in, std::string_view(clean)}) {
    if (auto record = agent::formatThoughtEvent(line)) checkRecord(line, *record);
  }
  checkStream(in);
  return 0;
}
