# AddressSanitizer and UndefinedBehaviorSanitizer for the whole build, failing on the first report.
if(VELORINTH_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
# ThreadSanitizer, for the tests of the threaded encoder (.ci/run's step). It cannot be combined
# with AddressSanitizer.
if(VELORINTH_TSAN)
  if(VELORINTH_SANITIZE)
    message(FATAL_ERROR "VELORINTH_TSAN and VELORINTH_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
