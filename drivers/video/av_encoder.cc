/*
 * The console's audio/video encoder on the I2C bus at 0x70: the probe
 * reads register 0 to see that the chip answers. Video modes are set
 * through it once the video driver exists.
 */
#include <norva/errno.h>
#include <norva/i2c.h>
#include <norva/init.h>
#include <norva/of.h>
#include <norva/printk.h>

namespace
{

/* Reads one register: the index written, then one byte read, in one transfer. */
int av_encoder_read(i2c_target_device *client, u8 reg, u8 *value)
{
	i2c_message msgs[2] = {
	    {client->addr, 0, 1, &reg},
	    {client->addr, I2C_M_RD, 1, value},
	};
	int ret = i2c_transfer(client->adapter, msgs, 2);
	if (ret < 0)
		return ret;
	return ret == 2 ? 0 : -EIO;
}

int av_encoder_probe(i2c_target_device *client)
{
	u8 value;
	int ret = av_encoder_read(client, 0, &value);
	if (ret) {
		dev_err(&client->dev, "no answer from the encoder (%d)\n", ret);
		return ret;
	}
	return 0;
}

const of_match_entry av_encoder_ids[] = {{"", "", "nintendo,wii-audio-video-encoder", nullptr}, {}};

constinit i2c_device_driver av_encoder_driver = {
    .probe = av_encoder_probe,
    .drv = {.name = "wii-ave", .of_match_table = av_encoder_ids},
};

int av_encoder_init(void)
{
	return i2c_add_device_driver(nullptr, &av_encoder_driver);
}
device_initcall(av_encoder_init);

} // namespace
