#include <stdio.h>
#include <string.h>

#include "entry_file/create_spec.h"
#include "lkup.h"
#include "output.h"
#include "record_manager/record_manager.h"

extern "C" LKUP_API int32_t LKUP_CALL LKUP_Create(const char* file_name) {
  lkup::FileCreateSpec spec;
  memcpy(&spec, &lkup::kEntryFileCreateSpec, sizeof spec);
  PositionBlock block{};  // the create call's own, discarded on return
  uint16_t length = sizeof spec;
  // Replaces any file of that name.
  int16_t status = lkup::record_manager_call(RM_OP_CREATE, &block, &spec, &length,
                                             const_cast<char*>(file_name), RM_CREATE_REPLACE);
  if (status != RM_STATUS_SUCCESS) {
    printf("Error creating %s. status = %d\n", lkup::printable(file_name), status);
  } else {
    printf("%s created successfully.\n", lkup::printable(file_name));
  }
  // The status, not 0: a failed creation must not pass for a success.
  return status;
}
