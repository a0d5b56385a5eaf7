# The lkup tool's sources, for the native build (CMakeLists.txt here) and
# the Windows cross build (windows/cross/lkup_tool.cmake).  What the tool
# asks of the operating system (standard streams, signals, the locale's
# code page, CP932, files) has a POSIX and a Windows form behind one
# header each; every other source is the same on both.
set(lkup_tool_dir ${CMAKE_CURRENT_LIST_DIR})

# The pure logic (code pages, formats, escapes), which the unit tests link
# too; it needs neither the library nor the record manager.
set(lkup_tool_core_sources
  cp932.cc
  text_field.cc
  entry_record.cc
  tsv_format.cc
  json_output.cc
  progress.cc
)
# cp932_codec_table.cc includes cp932_tables.inc, which the native build
# makes with cp932_table_gen.cc (CMakeLists.txt here).
set(lkup_tool_core_posix_sources cp932_codec_table.cc system_posix.cc)
set(lkup_tool_core_windows_sources cp932_codec_windows.cc system_windows.cc)

# The program: main, its commands and their helpers.
set(lkup_tool_sources
  main.cc
  locale_text.cc
  long_records.cc
  output.cc
  entry_file.cc
  file_diagnosis.cc
  cmd_create.cc
  cmd_load.cc
  cmd_find.cc
  cmd_dump.cc
  cmd_info.cc
  cmd_check.cc
  cmd_salvage.cc
  cmd_copy.cc
  cmd_replace.cc
)
set(lkup_tool_posix_sources signals_posix.cc locale_codeset_posix.cc file_diagnosis_posix.cc)
set(lkup_tool_windows_sources signals_windows.cc locale_codeset_windows.cc
  file_diagnosis_windows.cc)
