# The desktop client is a UI program: neither it nor the UI engine under it may carry the
# service's root-only code. The application module (kivovpn_app, data/app.so) reaches the client
# only through the engine's channels: of the engine it carries kivovpn_engine_channels alone, and
# nothing of the client, the service or any test support. Checked once every folder has declared
# its targets, over the whole link graph, so a link added anywhere (directly or through another
# library) fails the configure.
#
# Client side: the libraries declared under client/ and engine/, every kivovpn_client_* target and
# the program kivovpn_windows. Service side: the targets declared under service/ and every
# kivovpn_service_* target. The tests that install the real service beside a client stand-in are
# executables of their own and may link both.

function(_kivovpn_collect_targets directory out)
  get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    _kivovpn_collect_targets("${subdirectory}" more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The targets `target` names in its own and its interface link libraries.
function(_kivovpn_linked_targets target out)
  set(items)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(own ${target} LINK_LIBRARIES)
    if(own)
      list(APPEND items ${own})
    endif()
  endif()
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  if(interface)
    list(APPEND items ${interface})
  endif()
  set(linked)
  foreach(item IN LISTS items)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.+)>$" "\\1" item "${item}")
    if(item MATCHES "^::@" OR item MATCHES "\\$<" OR NOT TARGET "${item}")
      continue()
    endif()
    get_target_property(aliased "${item}" ALIASED_TARGET)
    if(aliased)
      set(item "${aliased}")
    endif()
    list(APPEND linked "${item}")
  endforeach()
  list(REMOVE_DUPLICATES linked)
  set(${out} ${linked} PARENT_SCOPE)
endfunction()

function(_kivovpn_is_service_target target root out)
  get_target_property(source_dir ${target} SOURCE_DIR)
  if(target MATCHES "^kivovpn_service_" OR source_dir MATCHES "^${root}/service(/|$)")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(_kivovpn_is_client_target target root out)
  get_target_property(type ${target} TYPE)
  get_target_property(source_dir ${target} SOURCE_DIR)
  if(target STREQUAL "kivovpn_windows" OR target MATCHES "^kivovpn_client_" OR
     (type MATCHES "LIBRARY$" AND source_dir MATCHES "^${root}/(client|engine)(/|$)"))
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# What the application module may not carry: the engine beyond its channels, the client, the
# service, and test support.
function(_kivovpn_is_refused_by_app_module target root out)
  get_target_property(imported ${target} IMPORTED)
  get_target_property(source_dir ${target} SOURCE_DIR)
  _kivovpn_is_client_target(${target} "${root}" is_client)
  _kivovpn_is_service_target(${target} "${root}" is_service)
  if(imported OR target STREQUAL "kivovpn_engine_channels")
    set(${out} FALSE PARENT_SCOPE)
  elseif(is_client OR is_service OR target MATCHES "_testing$" OR
         source_dir MATCHES "/testing$")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Walks the link graph from `start` breadth first and appends the path to each target that
# `refused` (a predicate function: target, root, out) names to the text in `refusals_variable`;
# the walk does not go on below a refused target.
function(_kivovpn_find_refused_links start refused root refusals_variable)
  # The caller's list, read through its name (a parameter of the same name would hide it).
  set(found "${${refusals_variable}}")
  # Each target remembers the one that linked it, for the path in the message.
  set(queue ${start})
  set(seen ${start})
  while(queue)
    list(POP_FRONT queue current)
    _kivovpn_linked_targets(${current} linked)
    foreach(next IN LISTS linked)
      if(next IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${next})
      set(_via_${next} ${current})
      cmake_language(CALL ${refused} ${next} "${root}" is_refused)
      if(is_refused)
        set(path ${next})
        set(step ${current})
        while(NOT step STREQUAL start)
          list(PREPEND path ${step})
          set(step ${_via_${step}})
        endwhile()
        list(JOIN path " -> " path_text)
        string(APPEND found "\n  ${start} -> ${path_text}")
        continue()
      endif()
      list(APPEND queue ${next})
    endforeach()
  endwhile()
  set(${refusals_variable} "${found}" PARENT_SCOPE)
endfunction()

function(kivovpn_check_layering root)
  _kivovpn_collect_targets("${root}" all_targets)
  set(refusals)
  foreach(target IN LISTS all_targets)
    _kivovpn_is_client_target(${target} "${root}" is_client)
    if(is_client)
      _kivovpn_find_refused_links(${target} _kivovpn_is_service_target "${root}" refusals)
    endif()
  endforeach()
  if(refusals)
    message(FATAL_ERROR "The desktop client and the UI engine must not link the service's "
                        "libraries; move the shared code below both:${refusals}")
  endif()

  if(TARGET kivovpn_app)
    set(refusals)
    _kivovpn_find_refused_links(kivovpn_app _kivovpn_is_refused_by_app_module "${root}" refusals)
    if(refusals)
      message(FATAL_ERROR "The application module reaches the client only through the engine's "
                          "channels: of the engine it links kivovpn_engine_channels alone, and no "
                          "client, service or test library:${refusals}")
    endif()
  endif()
endfunction()

# The product code under `directory` (nothing in a tests/, testing/, bench/ or fuzz/ folder, no
# test source) whose quoted includes match `refused`, one line each, appended to the text in
# `refusals_variable`. Paths are read from the project's root, as the includes name them.
function(_kivovpn_find_refused_includes directory refused refusals_variable)
  set(found "${${refusals_variable}}")
  file(GLOB_RECURSE sources RELATIVE "${PROJECT_SOURCE_DIR}"
    "${directory}/*.h" "${directory}/*.cc" "${directory}/*.cpp")
  foreach(source IN LISTS sources)
    if(source MATCHES "/(tests|testing|bench|fuzz)/" OR source MATCHES "_test\\.cc$")
      continue()
    endif()
    file(STRINGS "${PROJECT_SOURCE_DIR}/${source}" includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]*)\".*" "\\1" header "${line}")
      if(header MATCHES "${refused}")
        string(APPEND found "\n  ${source} includes ${header}")
      endif()
    endforeach()
  endforeach()
  set(${refusals_variable} "${found}" PARENT_SCOPE)
endfunction()

# Code the native programs share sits below the service: it includes none of its headers.
function(kivovpn_check_common_includes root)
  set(refusals)
  _kivovpn_find_refused_includes("${root}/common" "^windows/runner/service/" refusals)
  if(refusals)
    message(FATAL_ERROR "Shared native code includes nothing of the service; move what both need "
                        "into common/, or the code that needs the service above it:${refusals}")
  endif()
endfunction()

# The application module is a one-way stack: each folder of app/ builds on the folders below it
# and never on one above, so a change to a reply model cannot reach into the controller, and where
# a type lives says who owns it. From the bottom: the loop, channels, time and trace log; the
# texts; the account service's reply models and the other Qt-free models; the wrappers of the
# desktop client's channels; the account service's client; the diagnostics; the controller; the
# screens; and the module's entry, which puts them together. app/testing/ and app/tests/ are test
# support, which no product code includes.
set(KIVOVPN_APP_LAYERS runtime texts model bridges account diagnostics core ui entry)

# Whether an app/ target is test support: a test, benchmark or fuzz program, a test library, or a
# module a test loads.
function(_kivovpn_is_app_test_target target out)
  get_target_property(type ${target} TYPE)
  get_target_property(source_dir ${target} SOURCE_DIR)
  if(NOT type MATCHES "LIBRARY$" OR target MATCHES "_testing$|(^|_)test(_|$)" OR
     source_dir MATCHES "/(tests|testing)(/|$)")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Fails the configure when a folder of app/ is not in the stack, or when a product library or
# source of a folder links or includes a folder above it or any test support.
function(kivovpn_check_app_layers app_root)
  set(refusals)
  file(GLOB entries RELATIVE "${app_root}" "${app_root}/*")
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${app_root}/${entry}" AND NOT entry IN_LIST KIVOVPN_APP_LAYERS AND
       NOT entry MATCHES "^(testing|tests)$")
      string(APPEND refusals "\n  app/${entry}/ has no place in the stack")
    endif()
  endforeach()

  set(above ${KIVOVPN_APP_LAYERS})
  foreach(layer IN LISTS KIVOVPN_APP_LAYERS)
    list(POP_FRONT above)
    set(refused "^app/(testing|tests)/|/(testing|tests)/")
    if(above)
      list(JOIN above "|" above_alternatives)
      string(PREPEND refused "^app/(${above_alternatives})/|")
    endif()
    _kivovpn_find_refused_includes("${app_root}/${layer}" "${refused}" refusals)

    if(NOT EXISTS "${app_root}/${layer}/CMakeLists.txt")
      continue()
    endif()
    _kivovpn_collect_targets("${app_root}/${layer}" targets)
    foreach(target IN LISTS targets)
      _kivovpn_is_app_test_target(${target} is_test)
      if(is_test)
        continue()
      endif()
      _kivovpn_linked_targets(${target} linked)
      foreach(next IN LISTS linked)
        get_target_property(imported ${next} IMPORTED)
        get_target_property(next_dir ${next} SOURCE_DIR)
        if(imported OR NOT next_dir MATCHES "^${app_root}/([^/]+)")
          continue()
        endif()
        set(next_layer ${CMAKE_MATCH_1})
        _kivovpn_is_app_test_target(${next} next_is_test)
        if(next_is_test OR next_layer IN_LIST above OR NOT next_layer IN_LIST KIVOVPN_APP_LAYERS)
          string(APPEND refusals "\n  ${target} (app/${layer}) links ${next} (app/${next_layer})")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(refusals)
    list(JOIN KIVOVPN_APP_LAYERS " < " order)
    message(FATAL_ERROR "Each folder of app/ builds on the folders below it alone (${order}), "
                        "and product code uses no test support:${refusals}")
  endif()
endfunction()
