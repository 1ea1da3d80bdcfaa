/* The update module's C interface: the one header that the library and every client include,
 * so a signature that drifts on either side fails to compile. */
#ifndef QIV_UPDATER_H
#define QIV_UPDATER_H

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QIV_UPDATER_API __attribute__((visibility("default")))
#else
#define QIV_UPDATER_API
#endif

/* An updater, owned by the caller from updater_create to updater_destroy; null means none. */
typedef struct qiv_updater* qiv_updater_handle;

typedef void (*qiv_finish_callback)(void* context);

/* Texts may be null (taken as empty). The list is the callers' and is never read. The first
 * narrow text after the proxy port names, as a uid in decimal, the user whose game folder the run
 * works in, for a host that runs as root on that user's behalf: the folder is made and judged for
 * that user, and what the run makes there is that user's; null, empty or no uid: the process's
 * own user. The second is accepted and ignored. */
QIV_UPDATER_API qiv_updater_handle updater_create(const wchar_t* rootURL, const wchar_t* destDir, int updateType,
                                                  const uint16_t* list, const wchar_t* logFile, const char* proxyHost,
                                                  int proxyPort, const char* extra1, const char* extra2);
QIV_UPDATER_API int updater_start(qiv_updater_handle updater);

/* Every out argument may be null. currentFileCapacity counts characters without the terminator,
 * so the buffer holds capacity + 1 elements. Returns the updater's error code. */
QIV_UPDATER_API int updater_get_status(qiv_updater_handle updater, unsigned char* running, unsigned char* checkFinished,
                                       wchar_t* currentFile, unsigned currentFileCapacity, float* fileProgress,
                                       float* currentSpeed, uint64_t* fileSize, uint64_t* fileReceived,
                                       float* totalProgress, uint64_t* totalSize, uint64_t* processedSize,
                                       uint64_t* totalDownloadSize, uint64_t* downloadedSize);

QIV_UPDATER_API int updater_pause(qiv_updater_handle updater);
QIV_UPDATER_API int updater_resume(qiv_updater_handle updater);
QIV_UPDATER_API int updater_finish(qiv_updater_handle updater);
QIV_UPDATER_API int updater_abort(qiv_updater_handle updater);
QIV_UPDATER_API void updater_destroy(qiv_updater_handle updater);

/* Never calls anything; returns 7. */
QIV_UPDATER_API int updater_set_on_finish_callback(qiv_updater_handle updater, qiv_finish_callback callback,
                                                   void* context);

QIV_UPDATER_API void updater_set_http_client_name(const char* name);
QIV_UPDATER_API uint32_t updater_set_connect_timeout(uint32_t milliseconds);
QIV_UPDATER_API uint32_t updater_set_recv_timeout(uint32_t milliseconds);

/* Speeds are in KB/s (1 KB = 1024 bytes); 0 or less means no limit. */
QIV_UPDATER_API float updater_get_max_speed(qiv_updater_handle updater);
QIV_UPDATER_API void updater_set_max_speed(qiv_updater_handle updater, float kbPerSecond);
QIV_UPDATER_API float updater_get_current_speed(void);
QIV_UPDATER_API float updater_get_total_max_speed(void);
QIV_UPDATER_API void updater_set_total_max_speed(float kbPerSecond);
QIV_UPDATER_API int updater_get_max_speed_limit(void);
QIV_UPDATER_API int updater_set_max_speed_limit(int mode);

QIV_UPDATER_API int download_url_to_file1(const wchar_t* url, const wchar_t* file, const char* proxyHost,
                                          unsigned proxyPort, const char* extra1, const char* extra2);
QIV_UPDATER_API int download_url_to_file(const wchar_t* url, const wchar_t* file);

/* Texts allocated with malloc; free them with the matching delete function. */
QIV_UPDATER_API char* get_error_list(qiv_updater_handle updater);
QIV_UPDATER_API wchar_t* get_error_msg_list(qiv_updater_handle updater);
QIV_UPDATER_API void delete_error_list(void* text);
QIV_UPDATER_API void delete_error_msg_list(void* text);

#ifdef __cplusplus
}
#endif

#endif
