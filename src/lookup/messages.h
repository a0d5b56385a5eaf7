// The lookups' lines, as the Shift-JIS (code page 932) bytes they are written
// in; the readable text stands beside each.
#ifndef LKUP_LOOKUP_MESSAGES_H
#define LKUP_LOOKUP_MESSAGES_H

namespace lkup {

// "*** 検索１　ERROR rc=[%d]***\n"
constexpr char kFind1ErrorLine[] =
    "*** \x8C\x9F\x8D\xF5\x82\x50\x81\x40"
    "ERROR rc=[%d]***\n";
// "*** 検索３　ERROR rc=[%d]***\n"
constexpr char kFind3ErrorLine[] =
    "*** \x8C\x9F\x8D\xF5\x82\x52\x81\x40"
    "ERROR rc=[%d]***\n";
// "*** 検索６　ERROR rc=[%d]***\n"
constexpr char kFind6ErrorLine[] =
    "*** \x8C\x9F\x8D\xF5\x82\x55\x81\x40"
    "ERROR rc=[%d]***\n";

// The Find6 traces: head, the saved key, kFind6TraceMiddle, the key buffer's
// text, kFind6TraceTail (the next's head is the first's less a blank).
// "*** 検索６= [%s] [%s], 見つかったよ ***\n"
constexpr char kFind6FirstTraceHead[] = "*** \x8C\x9F\x8D\xF5\x82\x55= [";
// "*** 検索６=[%s] [%s], 見つかったよ ***\n"  (no blank after the '=')
constexpr char kFind6NextTraceHead[] = "*** \x8C\x9F\x8D\xF5\x82\x55=[";
constexpr char kFind6TraceMiddle[] = "] [";
constexpr char kFind6TraceTail[] = "], \x8C\xA9\x82\xC2\x82\xA9\x82\xC1\x82\xBD\x82\xE6 ***\n";

}  // namespace lkup

#endif  // LKUP_LOOKUP_MESSAGES_H
