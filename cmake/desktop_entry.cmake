# Install step: the menu entry with the installed program's path in Exec.
# In: desktop_template (with @exec@), desktop_entry (output), program (absolute path).
if(NOT program MATCHES "^[A-Za-z0-9/._+-]+$")
  # One quoted argument: a backslash before " ` $ and itself, % doubled, then the
  # string escape of the entry's format doubles every backslash.
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" program "${program}")
  string(REPLACE "%" "%%" program "${program}")
  string(REPLACE "\\" "\\\\" program "${program}")
  set(program "\"${program}\"")
endif()
file(READ "${desktop_template}" text)
string(REPLACE "@exec@" "${program}" text "${text}")
file(WRITE "${desktop_entry}" "${text}")
