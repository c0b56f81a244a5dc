# The suites that drive the real toolkit, Pyramid and pysaml2, on the
# interpreter `python` of Python `version`: whole logins with signed
# responses (integration), and hostile input, reference counts and memory
# over many calls (reliability).
function(quarvel_add_whole_login_tests version python)
  set(environment "PYTHONPATH=${QUARVEL_PYTHON_TREE};${QUARVEL_TEST_ENVIRONMENT}")
  add_test(NAME integration-python${version}
           COMMAND ${python} -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/tests/integration)
  set_tests_properties(integration-python${version} PROPERTIES ENVIRONMENT "${environment}")
  add_test(NAME reliability-python${version}
           COMMAND ${python} -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/tests/reliability)
  set_tests_properties(reliability-python${version} PROPERTIES TIMEOUT 900
                       ENVIRONMENT "${environment};QUARVEL_ARTIFACTS_DIR=${CMAKE_BINARY_DIR}/reliability/${version}")
endfunction()
