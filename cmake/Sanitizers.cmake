# Sanitizer builds apply to everything compiled in the tree, JUCE included, so that
# instrumented and uninstrumented code never share a data structure.
if(KORVEL_WITH_ADDRESS_SANITIZER AND KORVEL_WITH_THREAD_SANITIZER)
  message(FATAL_ERROR "AddressSanitizer and ThreadSanitizer cannot be combined; pick one.")
endif()

if(KORVEL_WITH_ADDRESS_SANITIZER)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KORVEL_WITH_THREAD_SANITIZER)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
