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
# A module's calls of its own functions stay its own (-Bsymbolic): a program that has
# functions of the same names (an SKF or a Windows-style name) does not replace them.
function(qx_module NAME)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${NAME} MODULE ${A_SOURCES})
  set_target_properties(${NAME} PROPERTIES PREFIX "" SUFFIX ".so")
  target_link_libraries(${NAME} PRIVATE ${A_LIBS})
  target_link_options(${NAME} PRIVATE -Wl,-Bsymbolic)
endfunction()

# qx_install_modules(TARGETS...): run-time modules and programs the library loads or starts,
# installed into the library folder, where the module-directory rule (the folder of
# libQXCertBase.so) finds them.
function(qx_install_modules)
  install(TARGETS ${ARGN} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set_property(GLOBAL APPEND PROPERTY QX_INSTALLED_TARGETS ${ARGN})
endfunction()

# qx_install_libraries(TARGETS...): shared libraries of the installed interface.
function(qx_install_libraries)
  install(TARGETS ${ARGN} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set_property(GLOBAL APPEND PROPERTY QX_INSTALLED_TARGETS ${ARGN})
endfunction()

# qx_install_tools(TARGETS...): set-up programs for users, installed into bin/; they find the
# libraries one folder over.
function(qx_install_tools)
  set_target_properties(${ARGN} PROPERTIES INSTALL_RPATH "${QX_TOOL_INSTALL_RPATH}")
  install(TARGETS ${ARGN} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_property(GLOBAL APPEND PROPERTY QX_INSTALLED_TARGETS ${ARGN})
endfunction()

# qx_public_headers(FILES...): headers of the installed interface. They are copied into one
# folder of the build tree (QX_PUBLIC_INCLUDE_DIR), so that programs of the tree that use
# only the installed interface compile against exactly what is installed.
function(qx_public_headers)
  foreach(_f ${ARGN})
    get_filename_component(_n ${_f} NAME)
    configure_file(${_f} ${QX_PUBLIC_INCLUDE_DIR}/${_n} COPYONLY)
    install(FILES ${_f} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/QXCertBase)
    set_property(GLOBAL APPEND PROPERTY QX_PUBLIC_HEADER_NAMES ${_n})
  endforeach()
endfunction()
