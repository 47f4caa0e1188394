# The web remote's page in headless Chromium against a directory server, a peer and the client
# under test (tests/web/browser_test.py). Skipped when no browser, driver or Selenium is found.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME WebBrowser
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/browser_test.py
            --build-dir ${PROJECT_BINARY_DIR} --source-dir ${PROJECT_SOURCE_DIR})
  set_tests_properties(WebBrowser PROPERTIES
    SKIP_RETURN_CODE 77
    TIMEOUT 300
    LABELS "web;browser")
  # The same page over HTTPS (the test's CA trusted by the browser), on addresses of its own.
  add_test(NAME WebBrowserHttps
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/browser_test.py
            --build-dir ${PROJECT_BINARY_DIR} --source-dir ${PROJECT_SOURCE_DIR} --https)
  set_tests_properties(WebBrowserHttps PROPERTIES
    SKIP_RETURN_CODE 77
    TIMEOUT 300
    LABELS "web;browser")
endif()
