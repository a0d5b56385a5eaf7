/* lkup-example.c - the entry-file library in one program: create a file,
 * insert entries, walk a prefix to its end (telling the end from a
 * failure), print the statistics report.
 *
 *   cc lkup-example.c $(pkg-config --cflags --libs lkup) -o lkup-example
 *   ./lkup-example words.dat
 *
 * Exits 0 when every step went as it should.  The library's lines go to
 * standard output in Shift-JIS. */
#include <stdio.h>
#include <string.h>

#include <lkup.h>
#include <recmgr.h>

/* Does the record's text begin with prefix, as key 0 compares: ASCII
 * letters without regard to case, except the second byte of a double-byte
 * character? */
static int begins_ignoring_case(const unsigned char* text, const char* prefix) {
  int trail = 0;
  size_t i;
  for (i = 0; prefix[i] != '\0'; ++i) {
    unsigned char a = text[i], b = (unsigned char)prefix[i];
    if (!trail && a >= 'a' && a <= 'z') a = (unsigned char)(a - 'a' + 'A');
    if (!trail && b >= 'a' && b <= 'z') b = (unsigned char)(b - 'a' + 'A');
    if (a != b) return 0;
    trail = !trail && rm_is_sjis_lead_byte(a);
  }
  return 1;
}

static int insert(PositionBlock* block, const char* text, char kind, const char* rest) {
  char record[ENTRY_FIXED_LENGTH];
  memset(record, 0, sizeof record);
  memcpy(record, text, strlen(text));
  record[ENTRY_KIND_OFFSET] = kind;
  memcpy(record + ENTRY_KIND_OFFSET + 1, rest, strlen(rest));
  return LKUP_Insert(block, record, sizeof record);
}

/* Prints every entry whose text begins with prefix, of kind code[0], and
 * returns how many, or -1 after a failure. */
static int walk(PositionBlock* block, const char* prefix, const char* code) {
  unsigned char data[READ_DATA_LENGTH];
  int found = 0;
  LookupResult r = LKUP_Find1_first(block, prefix, code, data);
  for (;; r = LKUP_Find1_next(block, prefix, code, data)) {
    if (r == LOOKUP_FAILURE) {
      int16_t status = recmgr_last_status();
      if (status == RM_STATUS_END_OF_FILE || status == RM_STATUS_KEY_NOT_FOUND) break;
      fprintf(stderr, "read failed, status %d: %s\n", status, recmgr_status_text(status));
      return -1;
    }
    if (!begins_ignoring_case(data, prefix)) break; /* past the prefix */
    if (r == LOOKUP_MATCH) {                        /* else another kind */
      printf("%s: %s\n", prefix, (const char*)data);
      ++found;
    }
  }
  return found;
}

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "lkup-example.dat";
  static const struct { const char* text; char kind; const char* rest; } entries[] = {
      {"ABC", 'N', "0000001"}, {"ABD", 'N', "0000002"}, {"ABDC", 'V', "0000003"},
      {"abde", 'V', "0000004"}, {"ABDF", 'N', "0000005"}, {"ABE", 'V', "0000006"}};
  PositionBlock block;
  unsigned char stat[ENTRY_STAT_SIZE];
  char key[255];
  uint32_t length;
  int16_t status;
  size_t i;

  printf("lkup %s over recmgr %s\n", LKUP_VERSION, recmgr_version());
  if (LKUP_Create(name) != 0) return 1;
  if (LKUP_Open(name, &block) != 0) return 1;
  for (i = 0; i < sizeof entries / sizeof entries[0]; ++i)
    if (insert(&block, entries[i].text, entries[i].kind, entries[i].rest) != 0) return 1;

  /* "ABDC" alone: key 0 ignores case but the filter does not ("abde"), and
   * "ABDF" is of another kind (0 for both: the walk goes on); "ABE" ends it.
   * Then "ABE" itself, whose walk ends at the end of the file. */
  if (walk(&block, "ABD", "V") != 1 || walk(&block, "ABE", "V") != 1) return 1;

  /* The statistics report: the buffer comes from the stat operation. */
  length = sizeof stat;
  status = BTRCALL(RM_OP_STAT, &block, stat, &length, key, sizeof key, 0);
  if (status != 0) {
    fprintf(stderr, "stat failed, status %d: %s\n", status, recmgr_status_text(status));
    return 1;
  }
  LKUP_Info(name, stat);

  return LKUP_Close(&block) == 0 && LKUP_Stop() == 0 ? 0 : 1;
}
