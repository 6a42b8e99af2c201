#ifndef EXAMWS_JUDGECOMPONENT_H
#define EXAMWS_JUDGECOMPONENT_H
/* The interface of an outside scoring component (program identifier "Tarrowin.judge").
 * A component is a shared library that exports the functions below with C linkage.
 * Texts are UTF-8 and NUL-terminated. A function that returns int gives 0 on success;
 * on failure the component's own text for it is read with examws_last_error().
 *
 * Calls for one question, in this order: examws_create, (examws_SetSqlServer_ServerInfo),
 * examws_JudgeQst, examws_GetResultStr / examws_GetResultPoint, examws_release.
 *
 * Registration: DllRegisterServer / DllUnregisterServer are the library's registration
 * entries (their result is not looked at); examws_component_progids names the program
 * identifiers that the library provides, separated by '\n'. The registering program
 * records each of them in the component registry with the library's absolute path. */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct examws_component examws_component;

/* Registration entries. */
int DllRegisterServer(void);
int DllUnregisterServer(void);
const char* examws_component_progids(void);

/* One object per question; NULL when it cannot be made. */
examws_component* examws_create(const char* progId);
void examws_release(examws_component* obj);
/* Text of the last failure of obj (obj may be NULL for a failed create); never NULL. */
const char* examws_last_error(examws_component* obj);

/* Writes the question's result row itself (rst_pnt on the question's own scale and
 * rst_asw) in the database that connStr names. */
int examws_JudgeQst(examws_component* obj, const char* connStr, const char* answerFolder,
                    const char* stuNo, const char* qstNo, int flag1, int flag2,
                    const char* exmNo);
/* The text of the last judgement, copied into buf (cut to size-1 bytes, NUL-terminated). */
int examws_GetResultStr(examws_component* obj, char* buf, int size);
/* The points of the last judgement. */
int examws_GetResultPoint(examws_component* obj, double* points);
int examws_SetSqlServer_ServerInfo(examws_component* obj, const char* server,
                                   const char* user, const char* password);

#ifdef __cplusplus
}
#endif

#endif
