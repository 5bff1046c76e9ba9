# Which test programs CTest runs under Wine (Windows build). base_tests runs
# without its HTTP server cases. core_tests and panel_tests are built for Windows but not run there
# yet: under Wine 8 their server tests end now and then in a page fault inside
# the program (same code address each time) or hang, which is still being
# tracked down; every one of their cases runs in the Linux builds (ASan and
# TSan). Set a gtest filter here instead of "built-only" to run a part.
set(KELVARA_WINE_TESTS_core "built-only")
set(KELVARA_WINE_TESTS_panel "built-only")
# base_tests' HTTP server cases also end now and then in the same page fault
# under Wine; they run in the Linux builds.
set(KELVARA_WINE_TESTS_base "-Http.*")
