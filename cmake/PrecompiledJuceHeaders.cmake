# JUCE's headers, parsed once per build instead of once per source file: its GUI module's header
# (which includes every module the program uses) is precompiled with the project's core library,
# korvel_core, and every target that builds on that library reuses the same precompiled header.
# The sources' own includes stay as they are; the header comes first, and their includes of it
# then find it included already. A target whose options the compiler finds do not match the
# precompiled header reads the header itself, as without one.
#
# korvel_precompile_juce_headers(TARGET...): korvel_core makes the precompiled header; the other
# targets, which must link korvel_core, reuse it.
function(korvel_precompile_juce_headers)
  foreach(target IN LISTS ARGN)
    if(target STREQUAL "korvel_core")
      target_precompile_headers(korvel_core PRIVATE <juce_gui_basics/juce_gui_basics.h>)
    else()
      target_precompile_headers(${target} REUSE_FROM korvel_core)
    endif()
  endforeach()
endfunction()
