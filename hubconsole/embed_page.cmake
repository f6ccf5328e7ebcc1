# Writes OUT (a .cpp) holding each page file of PAGE_DIR as a constant: the page
# travels inside the program, so no install path has to match. Run by the build.
set(body "// Generated from hubconsole/page by embed_page.cmake; edit the page files.\n#include \"page_files.h\"\n")
foreach(pair PAGE_INDEX_HTML:index.html PAGE_CONSOLE_JS:console.js PAGE_CONSOLE_CSS:console.css)
  string(REPLACE ":" ";" parts "${pair}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  file(READ "${PAGE_DIR}/${file}" text)
  string(APPEND body "const char *const ${name} = R\"PAGE_TEXT(${text})PAGE_TEXT\";\n")
endforeach()
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
