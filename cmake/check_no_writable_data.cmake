# check_no_writable_data.cmake -- fails if any of the module's own object files has a
# writable allocated section of non-zero size (.data, .bss, .data.rel.ro, TLS...): the
# module keeps no state of its own. Run as cmake -DREADELF=... -DOBJECTS=a.o;b.o -P this.
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND ${READELF} -W -S ${object} OUTPUT_VARIABLE sections
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot read ${object}")
  endif()
  string(REPLACE "\n" ";" lines "${sections}")
  foreach(line IN LISTS lines)
    # [Nr] Name Type Address Off Size ES Flg Lk Inf Al
    if(line MATCHES "\\] +([^ ]+) +[A-Z_]+ +[0-9a-f]+ +[0-9a-f]+ +([0-9a-f]+) +[0-9a-f]+ +([A-Za-z]*W[A-Za-z]*) ")
      set(name ${CMAKE_MATCH_1})
      set(size ${CMAKE_MATCH_2})
      set(flags ${CMAKE_MATCH_3})
      if(NOT size MATCHES "^0+$" AND flags MATCHES "A")
        message(SEND_ERROR "${object}: writable section ${name} of 0x${size} bytes")
      endif()
    endif()
  endforeach()
endforeach()
list(LENGTH OBJECTS count)
message(STATUS "${count} objects hold no writable data")
