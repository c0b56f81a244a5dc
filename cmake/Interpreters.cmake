# Finding the CPython interpreters to build for.

# The system's interpreters come first (Debian's carries the real Pyramid and
# toolkit), then pyenv's. pyenv's shims are passed over: they run only the
# versions selected in pyenv, so they cannot be told apart from a real one.
function(quarvel_find_interpreter version result)
  set(pyenv_root "$ENV{PYENV_ROOT}")
  if(NOT pyenv_root)
    set(pyenv_root "$ENV{HOME}/.pyenv")
  endif()
  file(GLOB pyenv_bins LIST_DIRECTORIES true "${pyenv_root}/versions/${version}.*/bin")
  list(SORT pyenv_bins COMPARE NATURAL ORDER DESCENDING)
  find_program(QUARVEL_PYTHON_${version} NAMES python${version}
               PATHS /usr/bin /usr/local/bin ${pyenv_bins} NO_DEFAULT_PATH)
  set(${result} "${QUARVEL_PYTHON_${version}}" PARENT_SCOPE)
  if(NOT QUARVEL_PYTHON_${version})
    set(${result} "" PARENT_SCOPE)
  endif()
endfunction()

# Header folder and extension suffix of `python`; an interpreter that is
# present but cannot be built for fails the configuration.
function(quarvel_interpreter_facts python include_dir extension_suffix)
  execute_process(
    COMMAND ${python} -c "import sysconfig; print(sysconfig.get_paths()['include']); print(sysconfig.get_config_var('EXT_SUFFIX'))"
    OUTPUT_VARIABLE facts RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed)
    message(FATAL_ERROR "${python} is present but does not run")
  endif()
  string(REPLACE "\n" ";" facts "${facts}")
  list(GET facts 0 include)
  list(GET facts 1 suffix)
  if(NOT EXISTS "${include}/Python.h")
    message(FATAL_ERROR "${python} is present but has no headers (${include}/Python.h); install its -dev package")
  endif()
  set(${include_dir} "${include}" PARENT_SCOPE)
  set(${extension_suffix} "${suffix}" PARENT_SCOPE)
endfunction()

# Whether `python` has the real peers the integration tests drive.
function(quarvel_has_real_peers python result)
  execute_process(
    COMMAND ${python} -c "import pyramid, onelogin.saml2.auth, webtest, pytest, saml2"
    RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
  if(failed)
    set(${result} FALSE PARENT_SCOPE)
  else()
    set(${result} TRUE PARENT_SCOPE)
  endif()
endfunction()

# The browser tests drive the demo (waitress) with Selenium in Chromium.
function(quarvel_has_browser python result)
  set(${result} FALSE PARENT_SCOPE)
  find_program(QUARVEL_CHROMIUM NAMES chromium chromium-browser)
  find_program(QUARVEL_CHROMEDRIVER NAMES chromedriver)
  if(NOT python OR NOT QUARVEL_CHROMIUM OR NOT QUARVEL_CHROMEDRIVER)
    return()
  endif()
  execute_process(COMMAND ${python} -c "import selenium, waitress"
                  RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
  if(NOT failed)
    set(${result} TRUE PARENT_SCOPE)
  endif()
endfunction()

# The venv that scripts/toolkit-venvs.sh made for Python `version`, when it
# has the real peers; "" otherwise.
function(quarvel_toolkit_venv version result)
  set(${result} "" PARENT_SCOPE)
  set(venv_python "${QUARVEL_TOOLKIT_DIR}/python${version}/venv/bin/python")
  if(EXISTS "${venv_python}")
    quarvel_has_real_peers(${venv_python} has_peers)
    if(has_peers)
      set(${result} "${venv_python}" PARENT_SCOPE)
    endif()
  endif()
endfunction()
