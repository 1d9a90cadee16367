# -DOSTREL_SANITIZE=ON builds every target with AddressSanitizer and
# UndefinedBehaviorSanitizer (GCC or Clang). Any undefined behaviour ends the
# program like a memory error does, so a test cannot pass over one.
#
# A target that is loaded into a process which is not ours (the external
# function module, loaded by a Firebird server) must stay uninstrumented: a
# sanitized shared object cannot be loaded into a program without the
# sanitizer runtime. Such a target sets the property OSTREL_UNSANITIZED.
#
# Every target also sees the definition OSTREL_SANITIZED=1 (0 when off), so
# that a test can scale down a workload that only takes long under the
# sanitizers.
option(OSTREL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

define_property(TARGET PROPERTY OSTREL_UNSANITIZED
  BRIEF_DOCS "Build this target without the sanitizers"
  FULL_DOCS "Set on targets loaded into processes that carry no sanitizer runtime.")

if(OSTREL_SANITIZE)
  set(OSTREL_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  set(instrumented "$<NOT:$<BOOL:$<TARGET_PROPERTY:OSTREL_UNSANITIZED>>>")
  foreach(flag ${OSTREL_SANITIZE_FLAGS})
    add_compile_options("$<${instrumented}:${flag}>")
    add_link_options("$<${instrumented}:${flag}>")
  endforeach()
  add_compile_definitions(OSTREL_SANITIZED=1)
  message(STATUS "Sanitizers: ${OSTREL_SANITIZE_FLAGS}")
else()
  add_compile_definitions(OSTREL_SANITIZED=0)
endif()
