# qx_area(NAME DIR [LIBS ...]): a static, position-independent library of every .cpp in DIR
# (not recursive). The parts of the system are kept apart so that a broken file in one area
# does not stop the others from building; libQXCertBase.so links them all.
function(qx_area NAME DIR)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${DIR}/*.cpp ${DIR}/*.c)
  if(NOT _src)
    set(_src ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${NAME} STATIC ${_src})
  # Inside the system "QXCertTools.h" is the class header of the certificate tools (which
  # includes the public header of the same name in include/).
  target_include_directories(${NAME} PUBLIC ${DIR} ${CMAKE_SOURCE_DIR}/QXCertBase/cert ${CMAKE_SOURCE_DIR}/include
                             ${CMAKE_SOURCE_DIR}/QXCertBase)
  target_compile_options(${NAME} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
  target_compile_definitions(${NAME} PRIVATE QX_BUILDING_CERTBASE=1)
  target_link_libraries(${NAME} PUBLIC ${A_LIBS})
  set_property(GLOBAL APPEND PROPERTY QX_AREAS ${NAME})
endfunction()

# qx_module(NAME [SOURCES...] LIBS ...): a run-time loaded module named NAME.so (no lib prefix).
function(qx_module NAME)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${NAME} MODULE ${A_SOURCES})
  set_target_properties(${NAME} PROPERTIES PREFIX "" SUFFIX ".so")
  target_link_libraries(${NAME} PRIVATE ${A_LIBS})
endfunction()
