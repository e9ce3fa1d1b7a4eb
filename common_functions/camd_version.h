/*
 * camd_version.h - the program's version: the service core stores and
 * prints it, the CGIs report it.
 */
#ifndef COMMON_FUNCTIONS_CAMD_VERSION_H
#define COMMON_FUNCTIONS_CAMD_VERSION_H

#define CAMD_VERSION "12.1.001.4420"

#endif
