// Properties of the tool's formats that hold for any input, checked by the
// fuzz target and by the replay of its corpus: every byte string escapes
// and comes back; a line that parses gives a record whose own line parses
// to the same record; export-format records read, written and read again
// are the same.  A broken property aborts.
#ifndef LKUP_TOOL_FORMAT_PROPERTIES_H
#define LKUP_TOOL_FORMAT_PROPERTIES_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "entry_record.h"
#include "export_format.h"
#include "text_field.h"
#include "tsv_format.h"

namespace lkup_tool {

inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "format property broken: %s\n", what);
  std::abort();
}

inline void check_format_properties(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (TextMode mode : {TextMode::kUtf8, TextMode::kRaw}) {
    std::string back;
    require(unescape_field(escape_field(input, mode), mode, back).empty() && back == input,
            "escape, then unescape");
    EntryFields fields;
    std::string record;
    std::string_view line = input.substr(0, input.find('\n'));
    if (parse_tsv_line(line, mode, fields).empty() && build_record(fields, record).empty()) {
      std::string again = format_tsv_line(record, mode);
      again.pop_back();
      EntryFields fields2;
      std::string record2;
      require(parse_tsv_line(again, mode, fields2).empty() &&
                  build_record(fields2, record2).empty() && record2 == record,
              "text line, record, text line");
    }
  }
  if (size == 0) return;
  std::FILE* in = fmemopen(const_cast<char*>(input.data()), size, "rb");
  if (in == nullptr) return;
  ExportReader reader(in);
  std::string record, why, written;
  std::size_t count = 0;
  while (reader.next(record, why) == ExportReader::kRecord) {
    written += format_export_record(record);
    ++count;
  }
  std::fclose(in);
  if (written.empty()) return;
  in = fmemopen(&written[0], written.size(), "rb");
  ExportReader again(in);
  std::string copy;
  std::size_t count2 = 0;
  while (again.next(record, why) == ExportReader::kRecord) {
    copy += format_export_record(record);
    ++count2;
  }
  std::fclose(in);
  require(count2 == count && copy == written, "export records, written and read again");
}

}  // namespace lkup_tool

#endif  // LKUP_TOOL_FORMAT_PROPERTIES_H
