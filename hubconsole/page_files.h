// The page, compiled in (generated from page/ at build time).
#pragma once

extern const char *const PAGE_INDEX_HTML;
extern const char *const PAGE_CONSOLE_JS;
extern const char *const PAGE_CONSOLE_CSS;
