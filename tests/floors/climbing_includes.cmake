# The floors hold at compile time: through each floor's include view (build/floors/<floor>)
# a header of the floor's own folder is found with every header it includes, and a header
# of every folder the floor does not see (those of the floors above it, and of floors
# beside it that it does not stand on) is not found, which fails the compile. Preprocessing
# is enough to tell: whether an include is found is the preprocessor's answer.
#
# cmake -DMANIFEST=<file> -DCXX=<compiler> -DLMDB_INCLUDE_DIR=<dir> -DWORK=<dir> -P this
# MANIFEST holds one line a floor: floor|view|own header|header;header;... (the headers it
# must not reach), written when the build is configured.
file(STRINGS ${MANIFEST} floors)
file(MAKE_DIRECTORY ${WORK})
set(faults 0)
set(checked 0)

function(compile_one floor view header result_var output_var)
  string(MAKE_C_IDENTIFIER "${floor}_${header}" id)
  set(tu ${WORK}/${id}.cc)
  file(WRITE ${tu} "#include \"${header}\"\n")
  execute_process(COMMAND ${CXX} -std=c++20 -E -o ${tu}.i -I${view} -I${LMDB_INCLUDE_DIR} ${tu}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result_var} ${rc} PARENT_SCOPE)
  set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

foreach(line ${floors})
  string(REPLACE "|" ";" fields "${line}")
  list(GET fields 0 floor)
  list(GET fields 1 view)
  list(GET fields 2 own)
  list(LENGTH fields n)
  set(climbs)
  if(n GREATER 3)
    list(SUBLIST fields 3 -1 climbs)
  endif()
  if(NOT own STREQUAL "-")
    compile_one(${floor} ${view} ${own} rc out)
    math(EXPR checked "${checked} + 1")
    if(NOT rc EQUAL 0)
      message("${floor}: its own header ${own}, or one it includes, is not found in its view:"
              "\n${out}")
      math(EXPR faults "${faults} + 1")
    endif()
  endif()
  foreach(header ${climbs})
    compile_one(${floor} ${view} ${header} rc out)
    math(EXPR checked "${checked} + 1")
    if(rc EQUAL 0)
      message("${floor}: \"${header}\" is found in its view, above or beside its floor")
      math(EXPR faults "${faults} + 1")
    elseif(NOT out MATCHES "${header}: No such file|'${header}' file not found")
      message("${floor}: \"${header}\" failed for another reason than not being seen:\n${out}")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no floor in ${MANIFEST}")
endif()
if(faults GREATER 0)
  message(FATAL_ERROR "${faults} of ${checked} include checks failed")
endif()
message("${checked} include checks: every floor finds its own headers and none above")
