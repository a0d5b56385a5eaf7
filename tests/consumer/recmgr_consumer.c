/* Links librecmgr through recmgr::recmgr and asks it for a status's text. */
#include <stdio.h>

#include "recmgr.h"

int main(void) {
  const char* text = recmgr_status_text(0);
  if (text == NULL || text[0] == '\0') {
    fprintf(stderr, "recmgr_status_text(0) gave no text\n");
    return 1;
  }
  return 0;
}
