/* Device support library used by tagrelay.
 *
 * On the router these functions come from the device's own library; a build
 * for the host links the simulated device (sim_rld.cpp) instead, which keeps
 * its state in files under the simulated device tree ($DEVICE_ROOT).
 */
#ifndef TAGRELAY_DEVICE_RLD_H
#define TAGRELAY_DEVICE_RLD_H

#include <stdint.h>
#include <modbus/modbus.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes of the records exchanged with the library. */
#define RLD_DIAGNOSTIC_SIZE 149
#define RLD_SMS_READ_SIZE 216
#define RLD_SMS_SEND_SIZE 284

/* Detaches from the terminal and writes the process id to pidFile.
 * Returns 0 in the process that goes on running; non-zero on failure. */
int utilsDaemonize(const char *pidFile, const char *programName);

/* Prints the help text, one line of the table per output line. */
void utilsPrintHelp(const char *const *lines, int count);

/* Prepares the diagnostic counters. Returns 0 on success. */
int eipInitDiagnostic(void);

/* Writes the IPv4 address of interfaceName as dotted text into address
 * (addressSize bytes, 16 are enough). Returns 0 on success. */
int getIPAddress(const char *interfaceName, char *address, int addressSize);

/* Fills record (RLD_DIAGNOSTIC_SIZE bytes) with the diagnostic record. */
int eipGetDiagnostic(uint8_t *record);

/* Resets the diagnostic counters. */
int eipResetDiagnostic(modbus_mapping_t *mapping);

/* Reads one received SMS into record (RLD_SMS_READ_SIZE bytes); markRead
 * non-zero removes it from the inbox. Negative on failure (empty inbox). */
int eipReadSms(uint8_t *record, int markRead);

/* Sends the SMS described by record (RLD_SMS_SEND_SIZE bytes).
 * Returns -1 on failure. */
int eipSendSms(const uint8_t *record);

/* Deletes every received SMS. */
int eipClearSms(modbus_mapping_t *mapping);

/* Reboots the radio module. */
int eipRebootModule(modbus_mapping_t *mapping);

/* Inhibits the tunnel. */
int eipSetTunnelInhibit(modbus_mapping_t *mapping);

#ifdef __cplusplus
}
#endif

#endif
